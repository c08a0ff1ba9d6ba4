// Transcript lines: normalising any bytes gives clean, well-formed text, and
// the public clip check agrees with what the transcript reader decides.
#include <cstdint>
#include <string>

#include "core/utf8.h"
#include "fuzz_support.h"
#include "voice/internal.h"
#include "voice/voice.h"

namespace {

// Holds for both normalize and transcriptText results; an empty string passes. The first broken
// rule aborts the run through check, so later code may rely on all of them.
void checkNormal(const std::string& s) {
  tw::fuzz::check(tw::fuzz::validUtf8Text(s), "normalised text is UTF-8", s);
  tw::fuzz::check(s.empty() || (s.front() != ' ' && s.back() != ' '), "no outer space", s);
  tw::fuzz::check(s.find("  ") == std::string::npos, "single spaces", s);
  // Going byte by byte is sound here: the bytes of a multi-byte UTF-8 character are all 0x80 or
  // above, so none can be mistaken for an ASCII capital or sign.
  for (char c : s) {
    tw::fuzz::check(!(c >= 'A' && c <= 'Z'), "no ASCII capitals", s);
    tw::fuzz::check(std::string_view(".,!?:;\"'-_[]()\t\n\r\f\v").find(c) == std::string_view::npos,
                    "no punctuation or white space but single spaces", s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  const std::string normal = tw::voice::normalize(line);
  checkNormal(normal);

  const std::string heard = tw::voice::transcriptText(line);
  checkNormal(heard);
  // Exact comparison is enough, since checkNormal has just ruled out capitals, punctuation and
  // extra spaces in heard.
  const bool readerClip = heard == "clip erstellen" || heard == "erstelle clip";
  tw::fuzz::check(tw::voice::isClipCommand(line) == readerClip,
                  "isClipCommand agrees with the transcript reader", line);

  const std::string valid = tw::core::RepairUtf8(line, tw::core::Nul::Replace);
  tw::fuzz::check(tw::fuzz::validUtf8Text(valid) && valid.find('\0') == std::string::npos,
                  "the repair gives UTF-8 without NUL", valid);
  // NUL is itself valid UTF-8, yet the repair above replaces it, so only valid lines without one
  // must come back unchanged.
  if (tw::fuzz::validUtf8Text(line) && line.find('\0') == std::string_view::npos) {
    tw::fuzz::check(valid == line, "the repair keeps valid text", line);
  }
  // Fed the repaired text, not the raw line, so broken UTF-8 in the result can only come from the
  // removal.
  const std::string clean = tw::voice::removeEscapes(valid);
  tw::fuzz::check(tw::fuzz::validUtf8Text(clean), "removeEscapes keeps UTF-8", clean);
  tw::fuzz::check(clean.size() <= valid.size(), "removeEscapes only removes", clean);
  return 0;
}
