#pragma once
// UTF-8 for text that reaches the window or the recognizer's events from
// outside (the service, file names, the recognizer's output): one repair for
// every place, on GLib's validator.
#include <string>
#include <string_view>

namespace tw::core {

// What a NUL byte becomes in a repaired text. GTK takes C strings, so the
// bridge ends the text there; the recognizer's events replace it like any
// broken byte; a form value or a file name keeps it (a later writer escapes
// it, or the bridge cuts it when shown).
enum class Nul { Keep, Replace, Cut };

// The text with every byte that does not begin a well-formed UTF-8 sequence
// (overlong forms, surrogates and values above U+10FFFF included) replaced
// by one U+FFFD, as g_utf8_make_valid does, and NUL bytes as `nul` says.
// Well-formed text comes back unchanged.
std::string RepairUtf8(std::string_view s, Nul nul);

// Whether the text is well-formed UTF-8; NUL bytes count as well-formed.
bool isUtf8(std::string_view s);

// Appends the UTF-8 form of a code point.
void appendNonAsciiUtf8(std::string& out, char32_t cp);
inline void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {
    appendNonAsciiUtf8(out, cp);
  }
}

// The characters with the Unicode White_Space property. GLib's
// g_unichar_isspace lacks two of them: vertical tab and NEL (U+0085).
inline bool IsUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace tw::core
