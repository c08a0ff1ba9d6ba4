// CutText, the cut of every service text before it reaches a label: for any
// bytes and any limit, the result is well-formed UTF-8 of at most that many
// characters; it is the (repaired) text itself when that fits, else a prefix
// of it ending in "…".
#include <cstdint>
#include <string>
#include <string_view>

#include "core/cut_text.h"
#include "core/utf8.h"
#include "fuzz_support.h"

namespace {

// Characters of well-formed UTF-8: every byte that does not continue one.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick the limit, from none to past the longest in use.
  const std::size_t maxChars = (data[0] | (std::size_t{data[1]} << 8)) % 1200;
  const std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);

  const std::string out = tw::core::CutText(in, maxChars);
  tw::fuzz::check(tw::fuzz::validUtf8Text(out), "cut text is UTF-8", out);
  tw::fuzz::check(chars(out) <= maxChars, "cut text within the limit", out);

  const std::string whole = tw::core::RepairUtf8(in, tw::core::Nul::Keep);
  if (chars(whole) <= maxChars) {
    tw::fuzz::check(out == whole, "a text that fits is kept whole, without an ellipsis", out);
    return 0;
  }
  constexpr std::string_view kEllipsis = "…";
  if (maxChars == 0) {
    tw::fuzz::check(out.empty(), "no room, no text", out);
    return 0;
  }
  tw::fuzz::check(out.ends_with(kEllipsis), "a cut text ends in an ellipsis", out);
  tw::fuzz::check(chars(out) == maxChars, "a cut text uses the whole limit", out);
  const std::string_view kept(out.data(), out.size() - kEllipsis.size());
  tw::fuzz::check(whole.starts_with(kept), "a cut text is a prefix of the text", out);
  return 0;
}
