// The one UTF-8 repair: what each kind of broken byte becomes, and the three
// rules for a NUL byte (the bridge cuts there, the recognizer's events replace
// it, form values and file names keep it).
#include "core/utf8.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace tw::core {
namespace {

using namespace std::string_literals;

const std::string kFFFD = "\uFFFD";

TEST(RepairUtf8, EachBrokenByteBecomesOneReplacementAndNulFollowsItsRule) {
  struct Case {
    const char* name;
    std::string in;
    std::string keep, replace, cut;
  } cases[] = {
      {"empty", "", "", "", ""},
      {"well-formed", "Grüße 🎬", "Grüße 🎬", "Grüße 🎬", "Grüße 🎬"},
      {"stray byte",
       "a\xFF"
       "b",
       "a" + kFFFD + "b", "a" + kFFFD + "b", "a" + kFFFD + "b"},
      {"overlong slash", "\xC0\xAF", kFFFD + kFFFD, kFFFD + kFFFD, kFFFD + kFFFD},
      {"surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD, kFFFD + kFFFD + kFFFD,
       kFFFD + kFFFD + kFFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD,
       kFFFD + kFFFD + kFFFD + kFFFD, kFFFD + kFFFD + kFFFD + kFFFD},
      {"cut short at the end", "ab\xE2\x82", "ab" + kFFFD + kFFFD, "ab" + kFFFD + kFFFD,
       "ab" + kFFFD + kFFFD},
      {"NUL", "vor\0nach"s, "vor\0nach"s, "vor" + kFFFD + "nach", "vor"},
      {"NUL inside a sequence", "\xE2\x82\0x"s, kFFFD + kFFFD + "\0x"s, kFFFD + kFFFD + kFFFD + "x",
       kFFFD + kFFFD},
      {"broken byte after the NUL", "x\0\xFF"s, "x\0"s + kFFFD, "x" + kFFFD + kFFFD, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RepairUtf8(c.in, Nul::Keep), c.keep);
    EXPECT_EQ(RepairUtf8(c.in, Nul::Replace), c.replace);
    EXPECT_EQ(RepairUtf8(c.in, Nul::Cut), c.cut);
    EXPECT_TRUE(isUtf8(c.keep));
    EXPECT_EQ(isUtf8(c.in), c.in == c.keep);
    // Without NUL bytes every rule gives what GLib's own repair gives.
    if (c.in.find('\0') == std::string::npos) {
      char* glib = g_utf8_make_valid(c.in.data(), static_cast<gssize>(c.in.size()));
      EXPECT_EQ(c.keep, glib);
      g_free(glib);
    }
  }
}

}  // namespace
}  // namespace tw::core
