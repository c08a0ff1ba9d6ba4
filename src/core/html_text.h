#pragma once
// What a reader sees of an HTML error page, as a proxy, a web firewall or a
// web server sends it in place of the service's JSON.
#include <optional>
#include <string>
#include <string_view>

namespace tw::core {

// The readable text of an HTML page: its title, else its text without tags,
// comments, scripts and style sheets; the common character references
// decoded, white space collapsed. Nothing when the text (already trimmed)
// does not look like a page: it must start with "<" and hold a doctype, an
// html, body or title tag.
std::optional<std::string> htmlPageText(std::string_view text);

}  // namespace tw::core
