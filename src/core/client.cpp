#include "core/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "core/http.h"
#include "core/utf8.h"
#include "core/value.h"

namespace tw::core {

namespace {

constexpr std::string_view kAPI = "api/desktop-v2.php";
constexpr std::size_t kMessageCut = 300;

std::once_flag curlInit;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The character references an error page is likely to use; anything else
// stays as written.
std::string decodeEntities(std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::size_t semi = s[i] == '&' ? s.find(';', i) : std::string_view::npos;
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    bool done = false;
    if (name.size() > 1 && name[0] == '#') {
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string digits(name.substr(hex ? 2 : 1));
      char* end = nullptr;
      unsigned long cp = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      if (!digits.empty() && *end == '\0' && cp > 0 && cp <= 0x10FFFF &&
          !(cp >= 0xD800 && cp <= 0xDFFF)) {
        appendUtf8(out, static_cast<char32_t>(cp));
        done = true;
      }
    } else {
      for (const auto& [n, text] : kNamed) {
        if (name == n) {
          out += text;
          done = true;
        }
      }
    }
    if (done) {
      i = semi;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (isSpace(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

bool looksLikeHTML(std::string_view trimmed, const std::string& low) {
  if (trimmed.empty() || trimmed[0] != '<') return false;
  return low.starts_with("<!doctype html") || low.find("<html") != std::string::npos ||
         low.find("<body") != std::string::npos || low.find("<title") != std::string::npos;
}

// What a reader sees of an error page from a proxy or a web server: its
// title, else its text without tags, scripts and style sheets, white space
// collapsed.
std::string htmlText(std::string_view html, const std::string& low) {
  if (std::size_t t = low.find("<title"); t != std::string::npos) {
    std::size_t open = low.find('>', t);
    std::size_t close = open == std::string::npos ? open : low.find("</title", open);
    if (close != std::string::npos) {
      std::string title = collapseSpace(decodeEntities(html.substr(open + 1, close - open - 1)));
      if (!title.empty()) return title;
    }
  }
  std::string text;
  std::size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      text += html[i++];
      continue;
    }
    std::size_t resume = std::string::npos;
    if (low.compare(i, 4, "<!--") == 0) {
      std::size_t e = low.find("-->", i + 4);
      resume = e == std::string::npos ? e : e + 3;
    } else {
      for (std::string_view skipped : {"script", "style"}) {
        if (low.compare(i + 1, skipped.size(), skipped) != 0) continue;
        std::size_t e = low.find("</" + std::string(skipped), i);
        if (e != std::string::npos) e = low.find('>', e);
        resume = e == std::string::npos ? e : e + 1;
        break;
      }
      if (resume == std::string::npos && i + 1 < html.size()) {
        std::size_t e = low.find('>', i);
        resume = e == std::string::npos ? e : e + 1;
      }
    }
    if (resume == std::string::npos) break;
    text += ' ';  // a tag separates words: "<td>a</td><td>b</td>"
    i = resume;
  }
  return collapseSpace(decodeEntities(text));
}
}  // namespace

std::string formEncode(const FormValues& form) {
  std::string out;
  for (const auto& [name, value] : form) {
    if (!out.empty()) out += '&';
    out += QueryEscape(name);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

Client::Client() : impl_(std::make_unique<Impl>()) {}

Client::~Client() = default;

std::shared_ptr<Client> NewClient(std::string_view baseURL, std::string_view token) {
  // libcurl's global set-up is not safe to race with other threads; the
  // first client does it once, before any request can run.
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::shared_ptr<Client> c(new Client());
  std::string base(baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  c->Base = std::move(base);
  c->Token = std::string(token);
  return c;
}

void Client::setTimeoutForTesting(std::chrono::milliseconds timeout) {
  impl_->timeoutMs.store(timeout.count());
}

void Client::setStallTimeForTesting(std::chrono::seconds window) {
  impl_->stallSeconds.store(static_cast<long>(window.count()));
}

void Client::setTrustedCAForTesting(const std::string& pemFile) {
  impl_->caFile = pemFile;
}

std::string Client::abs(std::string_view path) const {
  if (path.starts_with("http://") || path.starts_with("https://")) return std::string(path);
  std::size_t start = path.find_first_not_of('/');
  path = start == std::string_view::npos ? std::string_view() : path.substr(start);
  return Base + "/" + std::string(path);
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string publicAPIError(std::string_view body, std::string_view secret) {
  if (auto v = ParseJSON(body); v && v->isObject()) {
    const Value* err = v->find("error");
    const Value* msg = v->find("message");
    auto textOrNull = [](const Value* x) { return x == nullptr || x->isNull() || x->isString(); };
    if (textOrNull(err) && textOrNull(msg)) {
      if (err != nullptr && err->isString() && !err->asString().empty()) {
        return scrub(err->asString(), secret);
      }
      if (msg != nullptr && msg->isString() && !msg->asString().empty()) {
        return scrub(msg->asString(), secret);
      }
    }
  }
  // The secret goes first: a cut through it would leave all but its last
  // bytes for scrub to miss.
  std::string text = scrub(std::string(body), secret);
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  text = text.substr(b, e - b);
  if (std::string low = asciiLower(text); looksLikeHTML(text, low)) {
    text = scrub(htmlText(text, low), secret);
  }
  if (text.size() > kMessageCut) text.resize(kMessageCut);
  return text;
}

namespace {
// The service's own JSON, as it answers a request it refuses: an object with
// "ok" false. A proxy's or firewall's page never looks like this.
bool isServiceVerdict(std::string_view body) {
  auto v = ParseJSON(body);
  if (!v || !v->isObject()) return false;
  const Value* ok = v->find("ok");
  return ok != nullptr && ok->isBool() && !ok->asBool();
}
}  // namespace

namespace {
// A readable reply in which the service said no ("ok" false): the caller may
// need to tell this apart from a failed exchange. It counts as the service's
// word only when the service itself was asked with the token.
std::unexpected<Error> Refused(std::string message, bool verdict = true) {
  auto e = Fail(std::move(message));
  e.error().refused = verdict;
  return e;
}
}  // namespace

Result<std::string> Client::request(std::string_view method, std::string_view path,
                                    const FormValues* form, bool withToken) {
  return exchange(method, path, form, withToken, nullptr);
}

Result<std::string> Client::exchange(std::string_view method, std::string_view path,
                                     const FormValues* form, bool withToken, bool* verdict) {
  Exchange ex;
  ex.method = std::string(method);
  ex.url = abs(path);
  std::string body;
  if (form != nullptr) {
    body = formEncode(*form);
    ex.body = body;
    ex.headers.emplace_back("Content-Type: application/x-www-form-urlencoded");
  }
  ex.headers.emplace_back(fmt::format("User-Agent: {}", kUserAgent));
  if (withToken && !Token.empty()) ex.bearer = Token;

  auto reply = perform(*impl_, ex);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Only the service itself, asked with the token, can say the token is no
  // good; a moved service's new host never saw it, and a proxy in front
  // speaks for itself.
  const bool fromService = reply->authSent && sameOrigin(reply->url, abs(""));
  if (verdict != nullptr) *verdict = fromService;
  if (reply->status >= 400) {
    auto failed = Fail(scrub(
        fmt::format("HTTP {}: {}", reply->status, publicAPIError(reply->body, Token)), Token));
    failed.error().httpStatus = static_cast<int>(reply->status);
    failed.error().refused = fromService && (reply->status == 401 || reply->status == 403) &&
                             isServiceVerdict(reply->body);
    return failed;
  }
  return std::move(reply->body);
}

Result<std::string> Client::Redeem(const std::string& code) {
  const FormValues form{{"action", "redeem"}, {"code", code}};
  auto body = request("POST", kAPI, &form, false);
  if (!body) return std::unexpected(std::move(body.error()));
  auto reply = DecodeRedeemReply(*body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->Ok || reply->Token.empty()) return Refused(reply->Error);
  Token = reply->Token;
  return reply->Token;
}

// The service's own "error" texts are shown as they are, but never with the
// token in them: a careless server may echo it back.
Result<tw::core::Session> Client::StartSession() {
  bool verdict = false;
  auto body = exchange("GET", std::string(kAPI) + "?action=session", nullptr, true, &verdict);
  if (!body) return std::unexpected(std::move(body.error()));
  auto s = DecodeSession(*body);
  if (!s) return std::unexpected(std::move(s.error()));
  if (!s->Ok) return Refused(scrub(s->Error, Token), verdict);
  CSRF = s->CSRF;
  return std::move(*s);
}

Result<tw::core::Manifest> Client::Manifest() {
  bool verdict = false;
  auto body = exchange("GET", std::string(kAPI) + "?action=manifest", nullptr, true, &verdict);
  if (!body) return std::unexpected(std::move(body.error()));
  auto m = DecodeManifest(*body);
  if (!m) return std::unexpected(std::move(m.error()));
  if (!m->Ok) return Refused(scrub(m->Error, Token), verdict);
  return std::move(*m);
}

Result<tw::core::Section> Client::Section(const std::string& id) {
  bool verdict = false;
  auto body = exchange("GET", std::string(kAPI) + "?action=section&section=" + QueryEscape(id),
                       nullptr, true, &verdict);
  if (!body) return std::unexpected(std::move(body.error()));
  auto r = DecodeSectionReply(*body);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->Ok) return Refused(scrub(r->Error, Token), verdict);
  return std::move(r->Section);
}

Result<std::string> Client::BrowserURL(const std::string& target) {
  bool verdict = false;
  auto body =
      exchange("GET", std::string(kAPI) + "?action=browser_url&target=" + QueryEscape(target),
               nullptr, true, &verdict);
  if (!body) return std::unexpected(std::move(body.error()));
  auto r = DecodeBrowserReply(*body);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->Ok) return Refused(scrub(r->Error, Token), verdict);
  return std::move(r->URL);
}

Result<std::string> Client::Execute(const std::string& op, const FormValues& params) {
  FormValues form{{"action", "execute"}, {"op", op}};
  for (const auto& [name, value] : params) form[name] = value;
  bool verdict = false;
  auto body = exchange("POST", kAPI, &form, true, &verdict);
  if (!body) return std::unexpected(std::move(body.error()));
  auto r = DecodeExecuteReply(*body);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->Ok) return Refused(scrub(r->Error, Token), verdict);
  return scrub(std::move(r->Message), Token);
}

Result<std::string> Client::Flash() {
  bool verdict = false;
  auto body = exchange("GET", std::string(kAPI) + "?action=flash", nullptr, true, &verdict);
  if (!body) return std::unexpected(std::move(body.error()));
  auto r = DecodeFlashReply(*body);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->Ok) return Refused(scrub(r->Error, Token), verdict);
  auto it = r->Flash.find("message");
  return it == r->Flash.end() ? std::string() : scrub(it->second, Token);
}

Result<std::string> Client::SubmitAction(const FormValues& values, const Action& action,
                                         const FileChoices& files, const UploadProgress& progress) {
  const std::string& kind = action.Kind;
  if (kind == "desktop") return Execute(action.Op.empty() ? action.ID : action.Op, values);
  if (kind == "browser") return BrowserURL(action.Target);
  if (kind == "open") return action.URL;
  if (kind == "refresh") return std::string();
  if (kind != "post") return Fail(fmt::format("Unbekannte Aktion: {}", kind));
  if (action.Multipart) return submitMultipart(values, action, files, progress);

  // csrf first, then the hidden values, then what the user entered: a later
  // name replaces an earlier one.
  FormValues form{{"csrf", CSRF}};
  for (const auto& [name, value] : action.Hidden) form[name] = HiddenText(value);
  for (const auto& [name, value] : values) form[name] = value;
  auto body = request("POST", action.Endpoint, &form, false);
  if (!body) return std::unexpected(std::move(body.error()));
  auto flash = Flash();
  if (!flash) return flash;
  if (flash->empty()) return std::string("Aktion abgeschlossen.");
  return flash;
}

}  // namespace tw::core
