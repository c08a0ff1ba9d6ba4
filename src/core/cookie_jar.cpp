// CookieJar: the client's cookies, loaded into each exchange's own libcurl
// cookie engine and merged back from it.
#include "core/cookie_jar.h"

#include <string_view>

namespace tw::core {

namespace {

// libcurl's line: domain, tail match, path, secure, expiry, name, value,
// separated by tabs; an HttpOnly cookie's domain starts with "#HttpOnly_".
// A cookie is the same cookie when domain, path and name agree.
std::string cookieKey(std::string_view line) {
  constexpr std::string_view kHttpOnly = "#HttpOnly_";
  if (line.starts_with(kHttpOnly)) line.remove_prefix(kHttpOnly.size());
  std::string_view field[6];
  for (auto& f : field) {
    const std::size_t tab = line.find('\t');
    f = line.substr(0, tab);
    line = tab == std::string_view::npos ? std::string_view{} : line.substr(tab + 1);
  }
  std::string key;
  for (char c : field[0]) key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  key += '\t';
  key += field[2];
  key += '\t';
  key += field[5];
  return key;
}

CookieJar::Lines cookiesOf(CURL* h) {
  CookieJar::Lines out;
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_COOKIELIST, &list) != CURLE_OK) return out;
  for (curl_slist* p = list; p != nullptr; p = p->next) {
    if (p->data != nullptr) out[cookieKey(p->data)] = p->data;
  }
  curl_slist_free_all(list);
  return out;
}

}  // namespace

CookieJar::Lines CookieJar::loadInto(CURL* h) const {
  Lines now;
  {
    std::lock_guard lock(mu_);
    now = lines_;
  }
  curl_easy_setopt(h, CURLOPT_COOKIELIST, "ALL");
  for (const auto& [key, line] : now) curl_easy_setopt(h, CURLOPT_COOKIELIST, line.c_str());
  return now;
}

void CookieJar::takeBack(CURL* h, const Lines& loaded) {
  const Lines after = cookiesOf(h);
  std::lock_guard lock(mu_);
  for (const auto& [key, line] : after) {
    auto was = loaded.find(key);
    if (was == loaded.end() || was->second != line) lines_[key] = line;
  }
  for (const auto& [key, line] : loaded) {
    if (after.contains(key)) continue;
    // Removed by the hop (expired, or deleted by the service): gone from
    // the jar too, unless another exchange has set it anew meanwhile.
    auto now = lines_.find(key);
    if (now != lines_.end() && now->second == line) lines_.erase(now);
  }
}

}  // namespace tw::core
