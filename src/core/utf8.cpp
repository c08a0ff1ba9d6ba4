// Repairing invalid UTF-8 from outside with GLib's validator, the one repair
// every text that reaches the window or the recognizer goes through.
#include "core/utf8.h"

#include <glib.h>

namespace tw::core {

std::string RepairUtf8(std::string_view s, Nul nul) {
  if (nul == Nul::Cut) s = s.substr(0, s.find('\0'));
  const gchar* p = s.data();
  gsize left = s.size();
  const gchar* stop = nullptr;
  if (g_utf8_validate_len(p, left, &stop)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  // GLib stops at a NUL byte as at a broken one; either is one byte.
  do {
    out.append(p, static_cast<std::size_t>(stop - p));
    if (*stop == '\0' && nul == Nul::Keep) {
      out += '\0';
    } else {
      out += "\xEF\xBF\xBD";
    }
    left -= static_cast<gsize>(stop - p) + 1;
    p = stop + 1;
  } while (!g_utf8_validate_len(p, left, &stop));
  out.append(p, left);
  return out;
}

bool isUtf8(std::string_view s) {
  const gchar* p = s.data();
  gsize left = s.size();
  const gchar* stop = nullptr;
  while (!g_utf8_validate_len(p, left, &stop)) {
    if (*stop != '\0') return false;
    left -= static_cast<gsize>(stop - p) + 1;
    p = stop + 1;
  }
  return true;
}

void appendNonAsciiUtf8(std::string& out, char32_t cp) {
  char buf[6];
  out.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(cp, buf)));
}

}  // namespace tw::core
