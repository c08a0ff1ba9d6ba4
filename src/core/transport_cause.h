#pragma once
// Why an exchange did not reach a reply, in German: the part of a transport
// error after `Post "URL": ` that the user reads in the pairing field, on a
// section's error page, under a form, an upload or a clip.
#include <curl/curl.h>

#include <string>
#include <string_view>

namespace tw::core {

// The German cause for libcurl's result `code` of a transfer, with
// `curlText` (its error buffer, or empty) as the detail for the cases that
// need one (the proxy's status). Causes this program has no words for keep
// libcurl's own text (its error buffer, else its text for the code).
std::string TransportCause(CURLcode code, std::string_view curlText);

// The cause when the redirects of one exchange passed `limit`.
std::string TooManyRedirects(int limit);

}  // namespace tw::core
