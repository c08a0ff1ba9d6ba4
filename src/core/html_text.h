#pragma once
// What a reader sees of an HTML error page, as a proxy, a web firewall or a
// web server sends it in place of the service's JSON.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tw::core {

// How much of a page is read. An error page says what it has to say near its
// start (its title, a heading), and all that is shown of it is a line; its
// size is up to whoever answered.
inline constexpr std::size_t kHtmlReadBytes = 16u << 10;

// The readable text of an HTML page, from its first kHtmlReadBytes bytes: its
// title, else its text without tags, comments, scripts and style sheets; the
// common character references decoded, white space collapsed. Nothing when
// the text (already trimmed) does not look like a page: it must start with
// "<" and hold a doctype, an html, body or title tag.
std::optional<std::string> htmlPageText(std::string_view text);

}  // namespace tw::core
