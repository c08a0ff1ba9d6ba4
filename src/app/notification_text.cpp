/*
 * Repairs, then shortens, then escapes a text, so the limit counts visible characters, not
 * entities.
 */
#include "app/notification_text.h"

#include <glib.h>

#include "app/bridge.h"

namespace tw::app {

std::string notificationText(std::string_view text, std::size_t maxChars) {
  std::string plain = validUTF8(text);
  // The GLib calls need the valid UTF-8 made above. With maxChars 200, 200 characters pass uncut;
  // 201 become 199 plus the ellipsis.
  if (maxChars > 0 && g_utf8_strlen(plain.c_str(), -1) > static_cast<glong>(maxChars)) {
    const char* end = g_utf8_offset_to_pointer(plain.c_str(), static_cast<glong>(maxChars - 1));
    plain.resize(static_cast<std::size_t>(end - plain.c_str()));
    plain += "…";
  }
  // Escaped after the cut, so that no entity is cut in half.
  std::string out;
  out.reserve(plain.size());
  // Going byte by byte is enough: no byte of a multibyte UTF-8 character equals these ASCII signs.
  for (char c : plain) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tw::app
