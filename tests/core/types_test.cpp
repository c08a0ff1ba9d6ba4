// Decoding of the service's records: the rules shared by every record, each
// record's members, and replies that are broken in the ways a network or a
// faulty service breaks them.
#include "core/types.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::core {
namespace {

// One reply mixes unknown members, nulls and every kind of JSON value, so that a decoder which
// rejects an unexpected member, or loses its place after one, shows up in the members checked
// behind it.
TEST(Decode, SectionReplyWithEverything) {
  auto r = DecodeSectionReply(R"({
    "ok": true, "unknown": {"deep": [1, 2]}, "error": null,
    "section": {
      "id": "overview", "title": "Übersicht", "description": "Status",
      "data": {"viewers": 42, "big": 12345678901234567890, "neg": -7, "f": 2.5,
               "list": [null, true, "x", {"b": 1, "a": 2}], "empty": {}},
      "actions": [
        {"id": "clip", "label": "Clip", "kind": "desktop", "op": "create_clip",
         "confirm": "Sicher?", "multipart": false, "extra": 1},
        null,
        {"id": "upload", "kind": "post", "endpoint": "/x", "multipart": true,
         "hidden": {"n": 1234567, "s": "v", "l": [1, "a"], "z": null},
         "fields": [
           {"name": "file", "type": "file", "required": true},
           {"name": "choice", "label": "Wahl", "type": "select", "value": 2,
            "options": [{"value": "1", "label": "Eins"}, {"value": "2", "label": "Zwei"}]},
           {"name": "obj", "value": {"k": [1, {"m": null}]}}
         ]},
        {"id": "go", "kind": "open", "url": "https://example.org/", "target": null}
      ]
    }
  })");
  // The streamed text is evaluated only if the assertion fails, so error() is not touched on a
  // successful result.
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->Ok);
  // The reply carries "error": null, which decodes to the same empty text as a missing member.
  EXPECT_EQ(r->Error, "");
  const Section& s = r->Section;
  EXPECT_EQ(s.ID, "overview");
  EXPECT_EQ(s.Title, "Übersicht");
  EXPECT_EQ(s.Description, "Status");
  // Numbers are held as doubles, so 12345678901234567890 comes back with 17 significant digits and
  // zeros behind them. Keys are sorted at each level: the object inside the list arrives as b, a
  // and is printed as a, b.
  EXPECT_EQ(compactJSON(s.Data), R"({"big":12345678901234567000,"empty":{},"f":2.5,)"
                                 R"("list":[null,true,"x",{"a":2,"b":1}],"neg":-7,"viewers":42})");
  ASSERT_TRUE(s.Data.find("viewers") && s.Data.find("viewers")->isNumber());
  EXPECT_EQ(s.Data.find("viewers")->asNumber(), 42.0);

  ASSERT_EQ(s.Actions.size(), 4u);
  const Action& clip = s.Actions[0];
  EXPECT_EQ(clip.ID, "clip");
  EXPECT_EQ(clip.Label, "Clip");
  EXPECT_EQ(clip.Kind, "desktop");
  EXPECT_EQ(clip.Op, "create_clip");
  EXPECT_EQ(clip.Confirm, "Sicher?");
  EXPECT_FALSE(clip.Multipart);
  EXPECT_TRUE(clip.Fields.empty());
  EXPECT_TRUE(clip.Hidden.empty());

  const Action& blank = s.Actions[1];  // a null entry decodes as an empty action
  EXPECT_EQ(blank.ID, "");
  EXPECT_EQ(blank.Kind, "");

  const Action& up = s.Actions[2];
  EXPECT_EQ(up.Endpoint, "/x");
  EXPECT_TRUE(up.Multipart);
  // The null under "z" counts as an entry: a hidden value of null keeps its key instead of being
  // dropped.
  ASSERT_EQ(up.Hidden.size(), 4u);
  EXPECT_EQ(up.Hidden[0].first, "l");  // sorted by key
  EXPECT_EQ(up.Hidden[1].first, "n");
  // hiddenText has its own notation, different from compactJSON: 1234567 takes an exponent, and
  // the list [1,"a"] becomes [1 a], without quotes or comma.
  EXPECT_EQ(hiddenText(up.Hidden[1].second), "1.234567e+06");
  EXPECT_EQ(hiddenText(up.Hidden[0].second), "[1 a]");
  EXPECT_TRUE(up.Hidden[3].second.isNull());
  ASSERT_EQ(up.Fields.size(), 3u);
  EXPECT_EQ(up.Fields[0].Type, "file");
  EXPECT_TRUE(up.Fields[0].Required);
  EXPECT_TRUE(up.Fields[0].Value.isNull());
  // The field's value is the number 2 while its options carry texts. StringValue turns it into
  // "2", which is what makes it comparable with Options[1].Value.
  EXPECT_EQ(up.Fields[1].StringValue(), "2");
  ASSERT_EQ(up.Fields[1].Options.size(), 2u);
  EXPECT_EQ(up.Fields[1].Options[1].Value, "2");
  EXPECT_EQ(up.Fields[1].Options[1].Label, "Zwei");
  EXPECT_FALSE(up.Fields[1].Required);
  // A value that is an object has no plain text, so StringValue gives its compact JSON, nested
  // null included.
  EXPECT_EQ(up.Fields[2].StringValue(), R"({"k":[1,{"m":null}]})");

  EXPECT_EQ(s.Actions[3].URL, "https://example.org/");
  EXPECT_EQ(s.Actions[3].Target, "");
}

// Covers the smaller replies. has_value() tells only whether the text could be decoded; whether
// the service agreed to the request is in Ok.
TEST(Decode, ManifestSessionAndSmallReplies) {
  auto m = decodeManifest(R"({"ok":true,"api_version":"2","sections":[{"id":"a","title":"A"},)"
                          R"({"id":"b"}],"channel":{"display_name":"Nina","login_name":"nina",)"
                          R"("avatar":null},"extra":[1]})");
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->APIVersion, "2");
  ASSERT_EQ(m->Sections.size(), 2u);
  EXPECT_EQ(m->Sections[1].ID, "b");
  EXPECT_EQ(m->Sections[1].Title, "");
  EXPECT_EQ(m->Channel.at("display_name"), "Nina");
  // A null inside "channel" keeps its entry, with empty text.
  ASSERT_TRUE(m->Channel.contains("avatar"));
  EXPECT_EQ(m->Channel.at("avatar"), "");

  auto s = decodeSession(R"({"ok":true,"csrf":"c1","site_owner":true,"channel":null})");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->CSRF, "c1");
  EXPECT_TRUE(s->SiteOwner);
  // A null for the whole map gives an empty map, whereas a null inside it, as with "avatar" above,
  // keeps its key.
  EXPECT_TRUE(s->Channel.empty());

  auto redeem = decodeRedeemReply(R"({"ok":true,"token":""})");
  ASSERT_TRUE(redeem.has_value());
  EXPECT_TRUE(redeem->Ok);
  // An empty token beside "ok": true is no decoding error, so a decoded reply with Ok set does not
  // prove that a token arrived.
  EXPECT_EQ(redeem->Token, "");

  auto browser = decodeBrowserReply(R"({"ok":false,"error":"nein"})");
  ASSERT_TRUE(browser.has_value());
  // A refusal by the service is still a successfully decoded record, with the reason in Error
  // rather than in r.error().
  EXPECT_FALSE(browser->Ok);
  EXPECT_EQ(browser->Error, "nein");

  auto exec = decodeExecuteReply(R"({"ok":true,"message":"Clip erstellt"})");
  ASSERT_TRUE(exec.has_value());
  EXPECT_EQ(exec->Message, "Clip erstellt");

  auto flash = decodeFlashReply(R"({"ok":true,"flash":{"message":"Gespeichert","type":"ok"}})");
  ASSERT_TRUE(flash.has_value());
  EXPECT_EQ(flash->Flash.at("message"), "Gespeichert");

  // Missing and null members leave the record empty; a null reply too.
  for (const char* empty : {"{}", "null", R"({"ok":null,"message":null,"error":null})"}) {
    auto e = decodeExecuteReply(empty);
    ASSERT_TRUE(e.has_value()) << empty;
    EXPECT_FALSE(e->Ok);
    EXPECT_EQ(e->Message, "");
  }
  // With duplicate members the last one counts.
  auto dup = decodeExecuteReply(R"({"message":"a","message":"b"})");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->Message, "b");
}

// A reply that must be refused, with the text of its error. Both loops below compare the message
// in full, so a change of wording in the decoder has to be made here too.
struct BadCase {
  const char* json;
  const char* message;  // the exact text, or a part of it for parser errors
};

// A member of the wrong type fails the whole decoding and says which member.
TEST(Decode, WrongTypesFailWithReadableMessages) {
  // The message gives the path to the offending member: names joined by dots, list positions in
  // brackets counted from 0. In [{"id":"a"},"b"] the text "b" is therefore "sections[1]". A reply
  // whose outermost value is no object has no path and gets a sentence of its own.
  const BadCase manifest[] = {
      {R"({"channel":{"display_name":42}})",
       R"(Ungültige Antwort: "channel.display_name" ist eine Zahl, erwartet Text)"},
      {R"({"channel":{"a":{"b":1}}})",
       R"(Ungültige Antwort: "channel.a" ist ein Objekt, erwartet Text)"},
      {R"({"channel":["x"]})", R"(Ungültige Antwort: "channel" ist eine Liste, erwartet Objekt)"},
      {R"({"ok":"true"})", R"(Ungültige Antwort: "ok" ist ein Text, erwartet Wahrheitswert)"},
      {R"({"ok":1})", R"(Ungültige Antwort: "ok" ist eine Zahl, erwartet Wahrheitswert)"},
      {R"({"api_version":2})", R"(Ungültige Antwort: "api_version" ist eine Zahl, erwartet Text)"},
      {R"({"sections":{}})", R"(Ungültige Antwort: "sections" ist ein Objekt, erwartet Liste)"},
      {R"({"sections":[{"id":"a"},"b"]})",
       R"(Ungültige Antwort: "sections[1]" ist ein Text, erwartet Objekt)"},
      {R"({"sections":[{"id":"a"},{"title":false}]})",
       R"(Ungültige Antwort: "sections[1].title" ist ein Wahrheitswert, erwartet Text)"},
      {R"([])", "Ungültige Antwort: eine Liste statt eines Objekts"},
      {R"("ok")", "Ungültige Antwort: ein Text statt eines Objekts"},
  };
  for (const auto& c : manifest) {
    auto r = decodeManifest(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
  // Paths keep growing through nested lists: the empty first action is still counted, which makes
  // the second one actions[1]. Numbers are not taken as truth values, so "multipart": 0 fails. An
  // option's value must be text, although a field's value may be of any type.
  const BadCase section[] = {
      {R"({"section":[]})", R"(Ungültige Antwort: "section" ist eine Liste, erwartet Objekt)"},
      {R"({"section":{"actions":[{"hidden":[1]}]}})",
       R"(Ungültige Antwort: "section.actions[0].hidden" ist eine Liste, erwartet Objekt)"},
      {R"({"section":{"actions":[{},{"fields":[{"options":[{"value":1}]}]}]}})",
       R"(Ungültige Antwort: "section.actions[1].fields[0].options[0].value" ist eine Zahl, )"
       R"(erwartet Text)"},
      {R"({"section":{"actions":[{"fields":[{"required":"yes"}]}]}})",
       R"(Ungültige Antwort: "section.actions[0].fields[0].required" ist ein Text, )"
       R"(erwartet Wahrheitswert)"},
      {R"({"section":{"actions":[{"multipart":0}]}})",
       R"(Ungültige Antwort: "section.actions[0].multipart" ist eine Zahl, erwartet Wahrheitswert)"},
  };
  for (const auto& c : section) {
    auto r = DecodeSectionReply(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
  auto flash = decodeFlashReply(R"({"flash":{"message":true}})");
  ASSERT_FALSE(flash.has_value());
  EXPECT_EQ(flash.error().message,
            R"(Ungültige Antwort: "flash.message" ist ein Wahrheitswert, erwartet Text)");
  // The text "1" is not converted to true. For this record only the failure is checked, not its
  // wording.
  auto session = decodeSession(R"({"site_owner":"1"})");
  ASSERT_FALSE(session.has_value());
  auto redeem = decodeRedeemReply(R"({"token":123})");
  ASSERT_FALSE(redeem.has_value());
  EXPECT_EQ(redeem.error().message, R"(Ungültige Antwort: "token" ist eine Zahl, erwartet Text)");
}

// Text that is no JSON at all: a clear error, never a crash.
TEST(Decode, BrokenRepliesGiveClearErrors) {
  // The brackets are balanced, so nothing but the depth of 10,000 levels can be the reason for
  // refusing this text. A depth of 1,000 is accepted in the last test of this file.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  // The same nesting inside "data", a member of free form, must hit the depth limit as well.
  const std::string deepData = R"({"section":{"data":)" + deep + "}}";
  // Each input is paired with the reason that stands in parentheses in the message. The input that
  // begins with a NUL byte needs its explicit length of 3, as it would otherwise end before its
  // first byte and count as empty.
  const std::pair<std::string, std::string> cases[] = {
      {"", "leer"},
      {"   ", "leer"},
      {"{", "fehlerhafte Struktur"},
      {R"({"ok":true)", "fehlerhafte Struktur"},
      {R"({"ok":true,})", "fehlerhafte Struktur"},
      {"<html>Bad Gateway</html>", "fehlerhafte Struktur"},
      {std::string("{\"error\":\"a\xFF\"}"), "kein gültiges UTF-8"},
      {std::string("\x00\x01\x02", 3), "fehlerhafte Struktur"},
      {"{\"ok\":true}garbage", "fehlerhafte Struktur"},
      {R"({"x":1e999})", "ungültige oder zu große Zahl"},
      {R"({"x":tru})", "ungültiger Wert"},
      {"{\"x\":\"a\tb\"}", "Steuerzeichen in einem Text"},
      {R"({"x":"\q"})", "ungültiger Text"},
      {deep, "zu tief verschachtelt"},
      {deepData, "zu tief verschachtelt"},
  };
  for (const auto& [json, why] : cases) {
    auto r = DecodeSectionReply(json);
    // Two of the inputs are over 20,000 characters long, so a failure prints just the first 40.
    ASSERT_FALSE(r.has_value()) << json.substr(0, 40);
    EXPECT_EQ(r.error().message, "Ungültige Antwort: kein JSON (" + why + ")")
        << json.substr(0, 40);
    // ParseJSON must give the same reason as the record decoder, but in its own sentence, since
    // here the text is not a reply.
    auto v = ParseJSON(json);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, "kein gültiges JSON (" + why + ")");
  }
}

// What one reply may hold: 10,000 entries per list or map of texts, 100,000
// records and map entries in all, 100,000 JSON values in all (data, field
// values and hidden values together, each list, object and scalar counting
// once). Exactly the allowance decodes; one more fails, naming the list.
std::string repeated(const std::string& unit, std::size_t n) {
  std::string out;
  // The inner += returns out, so the separator goes in first and the unit after it; no comma
  // precedes the first unit. repeated("{}", 3) gives {},{},{} and n = 0 gives empty text.
  for (std::size_t i = 0; i < n; ++i) (out += i ? "," : "") += unit;
  return out;
}

TEST(Decode, WhatAReplyMayHold) {
  // Opens two objects, the reply and its section; the builders below close both with their final
  // "}}".
  const std::string section = R"({"ok":true,"section":{)";
  // A pair of replies around one limit: atLimit must decode, overLimit holds one item more and
  // must fail with message.
  struct Case {
    const char* name;
    std::string atLimit, overLimit;
    std::string message;
  };
  auto actions = [&](std::size_t n) {
    return section + R"("actions":[)" + repeated("{}", n) + "]}}";
  };
  // 10 actions with 9,999 fields each: 100,000 records.
  auto fields = [&](std::size_t last) {
    // Nine actions with 9,999 fields, a tenth with last fields, and the 10 actions themselves:
    // 89,991 + 9,999 + 10 = 100,000. With last = 10,000 the sum is 100,001, while the tenth list
    // is still within its own 10,000, so the total is what fails. The null entries count as
    // records like the empty objects.
    return section + R"("actions":[)" +
           repeated(R"({"fields":[)" + repeated("{}", 9999) + "]}", 9) + R"(,{"fields":[)" +
           repeated("null", last) + "]}]}}";
  };
  // A list of 99,999 numbers is 100,000 values with the list itself.
  auto data = [&](std::size_t n) { return section + R"("data":[)" + repeated("0", n) + "]}}"; };
  // Data, a hidden object and a field's value share the allowance: 99,990 +
  // 5 + 5 values.
  auto shared = [&](std::size_t hidden) {
    // The data list counts 99,989 + 1, the field's value 4 + 1 and the hidden object hidden + 1.
    // With hidden = 4 that makes 100,000, with 5 it is one too many. The repeated key "h" is
    // counted each time it occurs, not once.
    return section + R"("data":[)" + repeated("0", 99989) +
           R"(],"actions":[{"fields":[{"value":[1,2,3,4]}],"hidden":{)" +
           repeated(R"("h":1)", hidden) + "}}]}}";
  };
  // The values in "data" are not bound by the 10,000 entries that apply to lists of records. In
  // the last case the message names the field's value although "hidden" stands behind it in the
  // text: the hidden values are charged first, and the field's value is what exceeds the
  // allowance.
  const Case cases[] = {
      {"actions", actions(10000), actions(10001),
       R"(Ungültige Antwort: "section.actions" hat mehr als 10.000 Einträge)"},
      {"records in all", fields(9999), fields(10000),
       R"(Ungültige Antwort: zu viele Einträge (mehr als 100.000), zuletzt in )"
       R"("section.actions[9].fields")"},
      {"data values", data(99999), data(100000),
       R"(Ungültige Antwort: zu viele Werte (mehr als 100.000) in "section.data")"},
      {"values in all", shared(4), shared(5),
       R"(Ungültige Antwort: zu viele Werte (mehr als 100.000) in )"
       R"("section.actions[0].fields[0].value")"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure, because the replies are far too long to print.
    SCOPED_TRACE(c.name);
    auto ok = DecodeSectionReply(c.atLimit);
    EXPECT_TRUE(ok.has_value()) << ok.error().message;
    auto refused = DecodeSectionReply(c.overLimit);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, c.message);
  }
  // Being accepted is not enough: at the limit the list of actions must also arrive whole.
  ASSERT_TRUE(DecodeSectionReply(fields(9999)).has_value());
  EXPECT_EQ(DecodeSectionReply(fields(9999))->Section.Actions.size(), 10u);

  // One n sets the length of both the section list and the channel map. At 10,001 both are too
  // long, and the message expected is the one for "sections".
  auto manifest = [](std::size_t n) {
    return R"({"ok":true,"sections":[)" + repeated(R"({"id":"s"})", n) + R"(],"channel":{)" +
           repeated(R"("k":"v")", n) + "}}";
  };
  EXPECT_TRUE(decodeManifest(manifest(10000)).has_value());
  auto refused = decodeManifest(manifest(10001));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            R"(Ungültige Antwort: "sections" hat mehr als 10.000 Einträge)");

  // Plain JSON (the settings file, an error reply's body) has the same
  // allowance of values.
  EXPECT_TRUE(ParseJSON("[" + repeated("0", 99999) + "]").has_value());
  // The list itself counts, so 100,000 numbers make 100,001 values. Without a record there is no
  // member to name, and the message ends after the limit.
  auto tooMany = ParseJSON("[" + repeated("0", 100000) + "]");
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_EQ(tooMany.error().message, "zu viele Werte (mehr als 100.000)");
}

TEST(ParseJSON, KeepsStructureWithDoublesAndSortedKeys) {
  auto v = ParseJSON(R"({"b":[1,-2,3.25,18446744073709551615,-9223372036854775808],)"
                     R"("a":{"y":null,"x":false},"a":"last"})");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  ASSERT_TRUE(v->isObject());
  const auto& members = v->asObject();
  // Three members were written but two remain. The later "a" replaces the earlier object as a
  // whole; the two are not merged.
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].first, "a");
  EXPECT_EQ(members[0].second, Value("last"));  // last duplicate wins
  const auto& b = members[1].second.asArray();
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[1].asNumber(), -2.0);
  EXPECT_EQ(b[2].asNumber(), 3.25);
  // 18446744073709551615 has no exact double. The parsed number and the literal here round to the
  // same neighbour, so the comparison holds.
  EXPECT_EQ(b[3].asNumber(), 18446744073709551615.0);
  EXPECT_EQ(b[4].asNumber(), -9223372036854775808.0);
  // Integers beyond 64 bits are numbers like any other; beyond the double
  // range they fail.
  auto big = ParseJSON(R"({"s":"12345678901234567890123 \"9999999999999999999999","n":)"
                       R"([123456789012345678901234567890,-18446744073709551616,1.5e3,)"
                       R"(0.12345678901234567890123,12345678901234567890123e2,)"
                       R"(1180591620717411303424,-1180591620717411303424]})");
  ASSERT_TRUE(big.has_value()) << big.error().message;
  // Output uses the shortest digits that read back as the same double. Zeros fill up smaller
  // integers, as in -18446744073709552000, while 1180591620717411303424 is large enough for an
  // exponent. The long digits inside the text "s", even those after an escaped quote, must stay
  // untouched, as they are no numbers.
  EXPECT_EQ(compactJSON(*big), R"({"n":[1.2345678901234568e+29,-18446744073709552000,1500,)"
                               R"(0.12345678901234568,1.2345678901234568e+24,)"
                               R"(1.1805916207174113e+21,-1.1805916207174113e+21],)"
                               R"("s":"12345678901234567890123 \"9999999999999999999999"})");
  // A 1 with 400 zeros lies beyond the largest double, about 1.8e308. It must fail even though it
  // is written without an exponent, just as 1e999 does above.
  EXPECT_FALSE(ParseJSON("[1" + std::string(400, '0') + "]").has_value());
  // Data nested as deep as the parser accepts converts and goes away cleanly.
  const std::string deep = std::string(1000, '[') + "1" + std::string(1000, ']');
  auto d = ParseJSON(deep);
  ASSERT_TRUE(d.has_value()) << d.error().message;
  // Equality with the input shows that none of the 1,000 levels was lost in parsing, converting or
  // printing.
  EXPECT_EQ(compactJSON(*d), deep);
}

}  // namespace
}  // namespace tw::core
