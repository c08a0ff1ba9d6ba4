// The compact JSON writer and the hidden-value text: number forms, escapes,
// key order and deep trees.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/types.h"
#include "core/value.h"

namespace tw::core {
namespace {

// One double with the two spellings it must get. The compact form stays positional down to
// 0.000001 and up to 1e20, and writes bare exponents such as 1e-7. The hidden form already
// switches at 0.00001 and at 1e6, and pads the exponent to two digits, as in 1e-07.
struct NumberCase {
  double in;
  const char* compact;  // compactJSON
  const char* hidden;   // hiddenText
};

TEST(JSONWrite, Numbers) {
  const NumberCase cases[] = {
      {0, "0", "0"},
      {-0.0, "0", "-0"},
      {42, "42", "42"},
      {-3, "-3", "-3"},
      {0.5, "0.5", "0.5"},
      {123456, "123456", "123456"},
      {1234567, "1234567", "1.234567e+06"},
      {1e6, "1000000", "1e+06"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-05"},
      {0.000001, "0.000001", "1e-06"},
      {1e-7, "1e-7", "1e-07"},
      {2.5e-7, "2.5e-7", "2.5e-07"},
      {1e20, "100000000000000000000", "1e+20"},
      {1e21, "1e+21", "1e+21"},
      {123456789012345680000.0, "123456789012345680000", "1.2345678901234568e+20"},
      {1.5e300, "1.5e+300", "1.5e+300"},
      {5e-324, "5e-324", "5e-324"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {123456.5, "123456.5", "123456.5"},
      {-1234567.5, "-1234567.5", "-1.2345675e+06"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {std::nan(""), "null", "NaN"},
      {std::numeric_limits<double>::infinity(), "null", "+Inf"},
      {-std::numeric_limits<double>::infinity(), "null", "-Inf"},
  };
  // Both writers get the same double, so a change to shared number code that helps one form and
  // breaks the other shows up here. NaN and the infinities have no JSON spelling, so the compact
  // form is null where the hidden text names them. Negative zero loses its sign only in the
  // compact form.
  for (const auto& c : cases) {
    EXPECT_EQ(compactJSON(Value(c.in)), c.compact) << c.in;
    EXPECT_EQ(hiddenText(Value(c.in)), c.hidden) << c.in;
  }
}

// The angle brackets, the ampersand and the two Unicode line separators are escaped although JSON
// allows them raw, while the slash and 0x7f stay as they are. Broken input costs one U+FFFD per
// byte, so the encoded surrogate ED A0 80 gives three.
TEST(JSONWrite, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"äöü €𝄞", "\"äöü €𝄞\""},
      // Broken bytes never pass through: a stray continuation byte, a cut
      // sequence, an overlong slash and an encoded surrogate.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(compactJSON(Value(in)), want) << in;
  }
}

TEST(JSONWrite, ContainersAndKeyOrder) {
  Value v(Object{{"b", Array{1, true, nullptr, "x"}},
                 {"Z", Object{}},
                 {"a", Object{{"k", "v"}, {"k2", 2.5}}},
                 {"ä", Array{}}});
  // Keys sort by byte, not by alphabet or case: Z is 0x5A, a is 0x61, and ä starts with 0xC3, so
  // it comes last.
  EXPECT_EQ(compactJSON(v), R"({"Z":{},"a":{"k":"v","k2":2.5},"b":[1,true,null,"x"],"ä":[]})");
  // The hidden text puts spaces between items, leaves strings unquoted and writes null as <nil>.
  EXPECT_EQ(hiddenText(v), "map[Z:map[] a:map[k:v k2:2.5] b:[1 true <nil> x] ä:[]]");
  EXPECT_EQ(hiddenText(Value(Array{"a", "b"})), "[a b]");
  EXPECT_EQ(hiddenText(Value(Object{{"k", "v"}})), "map[k:v]");
  EXPECT_EQ(hiddenText(Value()), "<nil>");
  EXPECT_EQ(hiddenText(Value(true)), "true");
  EXPECT_EQ(hiddenText(Value(false)), "false");
  // Hidden text is sent as it is, unescaped.
  EXPECT_EQ(hiddenText(Value("a <b> & c")), "a <b> & c");

  // An object edited in place may lose its order or gain a duplicate; the
  // writers still put keys in byte order and keep the last duplicate.
  Value edited(Object{});
  // These appends leave the keys as b, a, b. The writers must give a:2 and then b:3, so the first
  // b with 1 vanishes.
  edited.asObject().emplace_back("b", 1);
  edited.asObject().emplace_back("a", 2);
  edited.asObject().emplace_back("b", 3);
  EXPECT_EQ(compactJSON(edited), R"({"a":2,"b":3})");
  EXPECT_EQ(hiddenText(edited), "map[a:2 b:3]");
}

TEST(JSONWrite, ParsedTextRoundTrips) {
  auto v = ParseJSON(R"({"z":[1,2.5,-0.001,1e300],"a":{"s":"<\u2028>","n":null,"t":true}})");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  std::string text = compactJSON(*v);
  EXPECT_EQ(text,
            R"({"a":{"n":null,"s":"\u003c\u2028\u003e","t":true},"z":[1,2.5,-0.001,1e+300]})");
  // The text differs from the input in key order, escapes and the exponent of 1e300. Parsing it
  // again must still give an equal value, which shows that only the spelling changed.
  auto again = ParseJSON(text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *v);
}

// Values built in code have no depth limit; writing and dropping them must not
// recurse per level.
TEST(JSONWrite, DeepTreesDoNotRecurse) {
  constexpr int kDepth = 100000;
  Value deep(1);
  // Each turn wraps the tree so far in one more container. Even turns add an object and odd turns
  // an array, so the last turn, 99999, leaves an array outermost.
  for (int i = 0; i < kDepth; ++i) {
    if (i % 2) {
      Array a;
      // Moving keeps each turn cheap; copying here would risk duplicating the whole tree built so
      // far on every level.
      a.push_back(std::move(deep));
      deep = Value(std::move(a));
    } else {
      Object o;
      o.emplace_back("k", std::move(deep));
      deep = Value(std::move(o));
    }
  }
  std::string json = compactJSON(deep);
  // Each array adds 2 characters, each object 6 for {"k":}, and the innermost 1 adds one: 50000 *
  // 2 + 50000 * 6 + 1 = 400001.
  EXPECT_EQ(json.size(), std::size_t(kDepth / 2) * 2 + std::size_t(kDepth / 2) * 6 + 1);
  EXPECT_EQ(json.substr(0, 8), "[{\"k\":[{");
  std::string hidden = hiddenText(deep);
  EXPECT_EQ(hidden.substr(0, 8), "[map[k:[");
  // Copying and comparing are put to the same depth as writing.
  Value copy = deep;
  EXPECT_TRUE(copy == deep);
  // This replaces the value two levels down, which drops the 99,998 levels below it in the copy.
  // The original must not change with it, so the two have to differ afterwards.
  copy.asArray()[0].asObject()[0].second = Value("changed");
  EXPECT_FALSE(copy == deep);
}

TEST(FieldStringValue, Table) {
  const std::pair<Value, std::string> cases[] = {
      {Value(), ""},
      {Value("true"), "true"},
      {Value(std::string(300, 'x')), std::string(300, 'x')},
      {Value("a\nb <c>"), "a\nb <c>"},
      {Value(1), "1"},
      {Value(1e6), "1000000"},
      {Value(1234567.5), "1.2345675e+06"},
      {Value(0.25), "0.25"},
      {Value(true), "1"},
      {Value(false), "0"},
      {Value(Array{1, "a<b", nullptr}), R"([1,"a\u003cb",null])"},
      {Value(Object{{"b", 1e21}, {"a", 1e-7}}), R"({"a":1e-7,"b":1e+21})"},
      {Value(Array{}), "[]"},
      {Value(Object{}), "{}"},
      // Broken bytes are repaired before they reach a control.
      {Value("ok\xFF"), "ok\xEF\xBF\xBD"},
  };
  // Numbers standing alone and numbers inside a container follow different rules: 1234567.5 alone
  // becomes 1.2345675e+06, while a container is written as compact JSON, with 1e-7 and not 1e-07.
  // Null gives an empty text, and booleans give 1 or 0.
  for (const auto& [v, want] : cases) {
    Field f;
    f.Value = v;
    EXPECT_EQ(f.StringValue(), want) << compactJSON(v);
  }
}

}  // namespace
}  // namespace tw::core
