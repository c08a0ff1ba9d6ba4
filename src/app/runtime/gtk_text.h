#pragma once
// Text on its way to GTK: cut at an embedded zero byte and repaired to UTF-8,
// and GTK's strings copied back. Every text the program hands GTK goes
// through these.
#include <functional>
#include <string>
#include <string_view>

namespace tw::app {

// The text as GTK may take it: cut at an embedded zero byte, and every byte
// sequence that is not valid UTF-8 replaced by U+FFFD.
std::string validUTF8(std::string_view text);

// Calls fn with a zero-terminated, repaired copy of the text; the copy lives
// for the duration of the call only.
void withC(std::string_view text, const std::function<void(const char*)>& fn);
void with2C(std::string_view a, std::string_view b,
            const std::function<void(const char*, const char*)>& fn);
void with4C(std::string_view a, std::string_view b, std::string_view c,
            const std::function<void(const char*, const char*, const char*)>& fn);

// Copies a string GTK keeps; nullptr gives "".
std::string cstr(const char* s);
// Copies a string the caller owns and releases it with g_free; nullptr gives "".
std::string cstrOwned(char* s);

}  // namespace tw::app
