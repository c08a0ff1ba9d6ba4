#pragma once
// Texts for desktop notifications. The texts come from the network (a clip's
// message, an error page's title), and a notification's body is shown as the
// server reads it: the freedesktop servers of most desktops (Plasma, mako,
// dunst) read it as markup, with links, images and even local files; GNOME
// Shell's own interface and the portal's show it as plain text, so escapes
// there would be shown as they are. A body is kept short either way.
#include <cstddef>
#include <string>
#include <string_view>

namespace tw::app {

// A notification body keeps at most this many characters, the last one "…".
inline constexpr std::size_t kNotificationBodyMax = 200;

// How the server that shows a notification reads its body.
enum class NotificationBody { Plain, Markup };

// The text with invalid UTF-8 repaired and, if it is longer than maxChars
// characters, cut at a character boundary to maxChars - 1 of them followed by
// "…" (no cut for 0); for a server that reads markup, "&", "<" and ">" are
// escaped as entities.
std::string notificationText(std::string_view text, NotificationBody server,
                             std::size_t maxChars = 0);

// "&", "<" and ">" as entities: the text as it reads in a server's markup
// (a notification body, a tray host's tooltip).
std::string markupEscaped(std::string_view text);

}  // namespace tw::app
