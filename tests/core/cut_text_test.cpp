// CutText: a text for a label, cut at a character boundary with "…".
#include "core/cut_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::core {
namespace {

std::string times(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CutText, CutsAtACharacterWithAnEllipsis) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"", 5, ""},
      {"kurz", 5, "kurz"},
      {"fünf!", 5, "fünf!"},  // six bytes, five characters: not cut
      {"sechs!", 5, "sech…"},
      {times("ü", 6), 5, times("ü", 4) + "…"},
      {times("😀", 3), 3, times("😀", 3)},
      {times("😀", 4), 3, times("😀", 2) + "…"},
      {"ab", 1, "…"},
      {"a", 0, ""},
      // A broken byte counts as the one character it is repaired to.
      {"a\xff"
       "b",
       3,
       "a\xef\xbf\xbd"
       "b"},
      {"a\xff"
       "bc",
       3, "a\xef\xbf\xbd…"},
      {std::string("a\0b", 3), 3, std::string("a\0b", 3)},
      // Only the start of a long text is read; a character broken far
      // behind the cut does not matter.
      {times("x", 1 << 20) + "\xc3", 4, "xxx…"},
      {times("ä", 200), 200, times("ä", 200)},
      {times("ä", 201), 200, times("ä", 199) + "…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutText(c.text, c.max), c.want) << c.text.substr(0, 20) << " / " << c.max;
  }
}

}  // namespace
}  // namespace tw::core
