#pragma once
// Texts from outside cut to a length a label lays out at once. A wrapping
// GTK label measures its whole text before it is drawn, on the main loop:
// some 0.5 s for 10 KiB and minutes for a megabyte, with the window frozen.
#include <cstddef>
#include <string>
#include <string_view>

namespace tw::core {

// Titles, buttons, field captions, menu entries: characters shown.
inline constexpr std::size_t kTitleChars = 200;
// Descriptions, messages, error texts, the status line.
inline constexpr std::size_t kMessageChars = 1000;

// The text as at most maxChars characters of well-formed UTF-8: the text
// itself when it is that short (bytes that are not UTF-8 repaired as
// RepairUtf8 does, NUL bytes kept), else its first maxChars - 1 characters
// followed by "…". Only the start of a long text is looked at.
std::string CutText(std::string_view text, std::size_t maxChars);

}  // namespace tw::core
