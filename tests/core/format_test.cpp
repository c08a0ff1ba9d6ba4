// Display formatting of section data: every worked example plus the edges
// where a cut, a cap, a level or a hidden key changes the text.
#include "core/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/types.h"
#include "core/utf8.h"

namespace tw::core {
namespace {

Value parse(std::string_view json) {
  auto v = ParseJSON(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v ? *v : Value();
}

Value numbers(int n) {
  Array a;
  a.reserve(static_cast<std::size_t>(n));
  for (int i = 1; i <= n; ++i) a.emplace_back(i);
  return Value(std::move(a));
}

struct FormatCase {
  Value in;
  std::string want;
};

TEST(FormatValue, WorkedExamples) {
  const FormatCase cases[] = {
      {parse(R"({"viewer_count":42,"is_live":true,"title":"Abendstream","tags":["a","b"],)"
             R"("last_game":null})"),
       "Is Live: Aktiv\nLast Game: —\nTags: • a · • b\nTitle: Abendstream\nViewer Count: 42"},
      {parse(R"({"Zeta":1,"alpha":2,"Beta":""})"), "Zeta: 1\nAlpha: 2"},
      {parse(R"([{"name":"x","id":1},{"name":"y","id":2.5}])"),
       "• Id: 1 · Name: x\n• Id: 2.5 · Name: y"},
      {numbers(14), "• 1\n• 2\n• 3\n• 4\n• 5\n• 6\n• 7\n• 8\n• 9\n• 10\n• 11\n• 12\n… +2 weitere"},
      {parse(R"({"a":{"b":{"c":{"d":{"e":1}}}}})"), "A: B: C: D: …"},
      {parse(R"({"x":[]})"), "X: Keine Einträge"},
      {parse(R"({"x":{}})"), ""},
      {parse("[]"), "Keine Einträge"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.in, 0), c.want) << compactJSON(c.in);
}

TEST(FormatValue, Edges) {
  const std::string s240(240, 'a');
  // 236 ASCII bytes then a 3-byte euro sign straddling byte 237.
  const std::string straddle = std::string(236, 'a') + "€" + std::string(10, 'b');
  const FormatCase cases[] = {
      {Value(), "—"},
      {Value(Object{}), ""},
      {parse(R"({"csrf":"x","Token":{"a":1}})"), ""},
      {Value(""), ""},
      {Value(true), "Aktiv"},
      {Value(false), "Aus"},
      {Value(" a\nb "), " a\nb "},  // top level: unchanged
      {parse(R"(["a\nb"])"), "• a · b"},
      {parse(R"({"k":"a\nb\nc"})"), "K: a · b · c"},
      {Value(s240), s240},
      {Value(s240 + "b"), std::string(237, 'a') + "…"},
      {Value(straddle), std::string(236, 'a') + "…"},
      {numbers(12), "• 1\n• 2\n• 3\n• 4\n• 5\n• 6\n• 7\n• 8\n• 9\n• 10\n• 11\n• 12"},
      {numbers(13), "• 1\n• 2\n• 3\n• 4\n• 5\n• 6\n• 7\n• 8\n• 9\n• 10\n• 11\n• 12\n… +1 weitere"},
      {parse(R"([""])"), "•"},
      {parse(R"(["", "x"])"), "• \n• x"},  // only the whole text is trimmed
      // Hidden names in any case are dropped; names that merely contain one,
      // or spell it differently, are shown.
      {parse(R"({"TOKEN":1,"Access_Token":2,"cSrF":3,"Code":4,"API_KEY":5,"Secret":6,)"
             R"("client_SECRET":7,"refresh_token":8,"token_id":9,"csrf_token":10,"apikey":11})"),
       "Apikey: 11\nCsrf Token: 10\nToken Id: 9"},
      // Unicode lower-casing: KELVIN SIGN lower-cases to k, dotted capital I to i.
      {parse(R"({"to\u212Aen":1,"CL\u0130ENT_SECRET":2,"shown":3})"), "Shown: 3"},
      {parse(R"({"a":"","b":{},"c":{"token":1},"d":null})"), "D: —"},
      {parse(R"({"":1})"), ": 1"},
      {parse(R"({"k":[[[[1]]]]})"), "K: • • • …"},
      {parse(R"([[[[null]]]])"), "• • • • …"},
      {parse(R"({"a":{"b":{"c":[]}}})"), "A: B: C: Keine Einträge"},
      {parse(R"({"a":{"b":{"c":{"d":{}}}}})"), "A: B: C: D: …"},
      {parse(R"({"list":[{"a":[1,2]},{"b":{"c":true}}]})"), "List: • A: • … · • … · • B: C: …"},
      {parse(R"(["  x  ", 1])"), "•   x  \n• 1"},
      {parse(R"(["  "])"), "•"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.in, 0), c.want) << compactJSON(c.in);

  // Levels past the third give "…" for any value, null and numbers included.
  EXPECT_EQ(FormatValue(Value(), 4), "…");
  EXPECT_EQ(FormatValue(Value(7), 4), "…");
  EXPECT_EQ(FormatValue(Value(Array{}), 4), "…");
  EXPECT_EQ(FormatValue(Value(7), 3), "7");
  EXPECT_EQ(FormatValue(parse(R"({"a":{"b":1}})"), 2), "A: B: …");
}

// Broken bytes from the service never reach the window: strings and keys are
// repaired with U+FFFD, and a cut string is repaired before it is cut.
TEST(FormatValue, InvalidUTF8IsRepaired) {
  const std::string broken = "ok\xFF\xC3(\xE2\x82";
  Object o;
  o.emplace_back("k\x80y", Value(broken));
  o.emplace_back("list", Value(Array{Value(broken)}));
  const FormatCase cases[] = {
      {Value(broken), "ok\uFFFD\uFFFD(\uFFFD\uFFFD"},
      {Value(std::move(o)),
       "K\uFFFDy: ok\uFFFD\uFFFD(\uFFFD\uFFFD\nList: • ok\uFFFD\uFFFD(\uFFFD\uFFFD"},
      {Value(std::string(300, '\xFF')),
       [] {
         std::string s;
         for (int i = 0; i < 79; ++i) s += "\uFFFD";
         return s + "…";
       }()},
  };
  for (const auto& c : cases) {
    std::string got = FormatValue(c.in, 0);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(isUtf8(got));
  }
  EXPECT_EQ(humanKey("a\xFF_b"), "A\uFFFD B");
}

TEST(FormatValue, ObjectsHaveNoCap) {
  Object o;
  for (int i = 0; i < 1000; ++i) o.emplace_back("k" + std::to_string(1000 + i), Value(i));
  std::string text = FormatValue(Value(std::move(o)), 0);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 999);
  EXPECT_EQ(text.substr(0, 9), "K1000: 0\n");
  EXPECT_EQ(text.substr(text.size() - 10), "K1999: 999");
}

// A caller's negative level expands deeper; a deep value then must not turn
// into deep recursion.
TEST(FormatValue, DeepValueWithNegativeLevel) {
  Value deep("leaf");
  for (int i = 0; i < 20000; ++i) {
    Array a;
    a.push_back(std::move(deep));
    deep = Value(std::move(a));
  }
  EXPECT_EQ(FormatValue(deep, 0), "• • • • …");
  std::string text = FormatValue(deep, -20000);
  EXPECT_EQ(text.size(), 20000 * std::string("• ").size() + 4);
  EXPECT_EQ(text.substr(text.size() - 12), "• • leaf");
}

TEST(HumanKey, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"viewer_count", "Viewer Count"},
      {"__x__y", "X Y"},
      {"lastStreamAt", "LastStreamAt"},
      {"ID", "ID"},
      {"", ""},
      {"_", ""},
      {"a  b\tc\nd", "A B C D"},
      {"ärger_über", "Ärger Über"},
      {"élan\u00A0vital\u2003x", "Élan Vital X"},  // no-break and em space split words
      {"straße", "Straße"},
      {"1st_place", "1st Place"},
      {"ǆemal", "Ǆemal"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(humanKey(in), want) << in;
}

TEST(TrimFloat, Table) {
  const std::pair<double, std::string> cases[] = {
      {42, "42"},
      {-3, "-3"},
      {1e6, "1000000"},
      {-0.0, "0"},
      {3.5, "3.5"},
      {0.25, "0.25"},
      {0.0001, "0.0001"},
      {123456.5, "123456.5"},
      {1234567.5, "1.2345675e+06"},
      {0.00001, "1e-05"},
      {2.5e-7, "2.5e-07"},
      {1e20, "1e+20"},
      {9007199254740993.0, "9007199254740992"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {9223372036854775808.0, "9.223372036854776e+18"},
      {0.1, "0.1"},
      {-0.5, "-0.5"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimFloat(in), want) << in;
}

}  // namespace
}  // namespace tw::core
