#pragma once
// Texts for desktop notifications. Notification services outside GNOME read
// a notification's body as markup (links, images, even local files), and the
// texts come from the network (a clip's message, an error page's title): they
// go out as plain text, escaped, and a body is kept short.
#include <cstddef>
#include <string>
#include <string_view>

namespace tw::app {

// A notification body keeps at most this many characters, the last one "…".
inline constexpr std::size_t kNotificationBodyMax = 200;

// The text with "&", "<" and ">" escaped as markup entities, after invalid
// UTF-8 is repaired and, if it is longer than maxChars characters, cut at a
// character boundary to maxChars - 1 of them followed by "…". No cut for 0.
std::string notificationText(std::string_view text, std::size_t maxChars = 0);

}  // namespace tw::app
