// Text repair for GTK and copies of GTK's strings.
#include "app/runtime/gtk_text.h"

#include <glib.h>

#include "core/utf8.h"

namespace tw::app {

// Lends outgoing text to a callback as repaired, zero-terminated copies, and turns incoming C
// strings into std::string, with or without freeing the original.
std::string validUTF8(std::string_view text) {
  return tw::core::RepairUtf8(text, tw::core::Nul::Cut);
}

void withC(std::string_view text, const std::function<void(const char*)>& fn) {
  // A view need not end in a zero byte, so c_str() needs an owned string behind it.
  const std::string copy = validUTF8(text);
  fn(copy.c_str());
}

void with2C(std::string_view a, std::string_view b,
            const std::function<void(const char*, const char*)>& fn) {
  const std::string ca = validUTF8(a);
  const std::string cb = validUTF8(b);
  fn(ca.c_str(), cb.c_str());
}

void with4C(std::string_view a, std::string_view b, std::string_view c,
            const std::function<void(const char*, const char*, const char*)>& fn) {
  const std::string ca = validUTF8(a);
  const std::string cb = validUTF8(b);
  const std::string cc = validUTF8(c);
  fn(ca.c_str(), cb.c_str(), cc.c_str());
}

std::string cstr(const char* s) {
  // Constructing std::string from a null pointer is undefined behaviour, hence the test.
  return s ? std::string(s) : std::string();
}

std::string cstrOwned(char* s) {
  if (!s) return {};
  // The copy must come before g_free, after which the caller's pointer dangles.
  std::string copy(s);
  g_free(s);
  return copy;
}

}  // namespace tw::app
