// Cutting texts from outside on a character boundary, with "…" at the cut.
#include "core/cut_text.h"

#include <algorithm>

#include "core/utf8.h"

namespace tw::core {

std::string CutText(std::string_view text, std::size_t maxChars) {
  if (maxChars == 0) return {};
  // Every byte is at most one character, after repair too.
  if (text.size() <= maxChars) return RepairUtf8(text, Nul::Keep);
  // A character takes at most four bytes, so this much of the start holds
  // more than maxChars characters whenever the text goes on beyond it. A
  // character broken by this cut lies past the ones kept.
  const std::size_t window = 4 * (maxChars + 1);
  std::string head = RepairUtf8(text.substr(0, std::min(text.size(), window)), Nul::Keep);
  std::size_t chars = 0;
  std::size_t keep = 0;  // bytes of the first maxChars - 1 characters
  for (std::size_t i = 0; i < head.size(); ++i) {
    if ((static_cast<unsigned char>(head[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (chars == maxChars - 1) keep = i;
    if (++chars > maxChars) break;
  }
  if (chars <= maxChars) return head;
  head.resize(keep);
  head += "…";
  return head;
}

}  // namespace tw::core
