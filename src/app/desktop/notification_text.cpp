// Notification bodies: cut, repaired and escaped for the server that shows
// them.
#include "app/desktop/notification_text.h"

#include "app/runtime/gtk_text.h"
#include "core/cut_text.h"

namespace tw::app {

std::string markupEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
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

std::string notificationText(std::string_view text, NotificationBody server, std::size_t maxChars) {
  const std::string cut = maxChars > 0 ? tw::core::CutText(text, maxChars) : std::string(text);
  std::string plain = validUTF8(cut);
  if (server == NotificationBody::Plain) return plain;
  // Escaped after the cut, so that no entity is cut in half.
  return markupEscaped(plain);
}

}  // namespace tw::app
