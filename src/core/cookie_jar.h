#pragma once
// The client's cookies between exchanges. libcurl forbids using one cookie
// store from several threads at once, even through a locked CURLSH (recent
// releases crash on it), so every exchange runs with a cookie engine of its
// own: it is loaded from the jar before each hop and hands back what the hop
// changed. Parsing Set-Cookie, expiry, and which cookies go to which URL stay
// libcurl's; the jar only keeps libcurl's own lines between exchanges.
#include <curl/curl.h>

#include <map>
#include <mutex>
#include <string>

namespace tw::core {

class CookieJar {
 public:
  // libcurl's cookie lines, by cookie (domain, path, name).
  using Lines = std::map<std::string, std::string>;

  // Replaces the cookies of h's engine with the jar's; returns what was
  // loaded, to be handed to takeBack after the hop.
  Lines loadInto(CURL* h) const;
  // Takes what the hop on h set, changed or removed relative to `loaded`.
  // A cookie the hop left alone keeps whatever the jar holds now, so a
  // request that ran beside a renewal never brings the old session back.
  void takeBack(CURL* h, const Lines& loaded);

 private:
  mutable std::mutex mu_;
  Lines lines_;
};

}  // namespace tw::core
