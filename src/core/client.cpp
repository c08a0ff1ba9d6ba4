// The service client on libcurl: the requests of the desktop API, their
// replies decoded into records and their failures into readable messages.
#include "core/client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <initializer_list>
#include <mutex>
#include <ostream>
#include <utility>

#include "core/html_text.h"
#include "core/http.h"
#include "core/value.h"

namespace tw::core {

namespace {

constexpr std::string_view kAPI = "api/desktop-v2.php";
constexpr std::size_t kMessageCut = 300;

std::once_flag curlInit;

// libcurl's global set-up also sets up libssh2 for SCP and SFTP, which this
// client never speaks (requests are limited to http and https); libssh2's
// part loads OpenSSL's engines, a second TLS library's worth of pages and
// time at every start. Setting libssh2 up first without its cryptography
// makes libcurl's call to it count up only. Without libssh2 in the process
// (a libcurl built without it) there is nothing to skip.
void initCurl() {
  constexpr int kLibssh2InitNoCrypto = 0x0001;  // LIBSSH2_INIT_NO_CRYPTO
  using Libssh2Init = int (*)(int);
  if (auto init = reinterpret_cast<Libssh2Init>(::dlsym(RTLD_DEFAULT, "libssh2_init"))) {
    init(kLibssh2InitNoCrypto);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

// The service's own JSON, as it answers a request it refuses: an object with
// "ok" false. A proxy's or firewall's page never looks like this.
bool isServiceVerdict(std::string_view body) {
  auto v = ParseJSON(body);
  if (!v || !v->isObject()) return false;
  const Value* ok = v->find("ok");
  return ok != nullptr && ok->isBool() && !ok->asBool();
}

// A readable reply in which the service said no ("ok" false): the caller may
// need to tell this apart from a failed exchange. It counts as the service's
// word only when the service itself was asked with the token.
std::unexpected<Error> refusal(std::string message, bool verdict) {
  auto e = Fail(std::move(message));
  e.error().refused = verdict;
  return e;
}

}  // namespace

SharedText& SharedText::operator=(std::string value) {
  std::lock_guard lock(mu_);
  value_ = std::move(value);
  return *this;
}

std::string SharedText::get() const {
  std::lock_guard lock(mu_);
  return value_;
}

std::ostream& operator<<(std::ostream& os, const SharedText& t) {
  return os << t.get();
}

std::string formEncode(const FormValues& form) {
  std::string out;
  for (const auto& [name, value] : form) {
    if (!out.empty()) out += '&';
    out += queryEscape(name);
    out += '=';
    out += queryEscape(value);
  }
  return out;
}

Client::Client() : impl_(std::make_unique<Impl>()) {}

Client::~Client() = default;

NetworkEnvironment ReadNetworkEnvironment() {
  // libcurl's global set-up is not safe to race with other threads; it runs
  // once, before any client can exist.
  std::call_once(curlInit, initCurl);
  // The first of the names that is set and not empty: libcurl treats an
  // empty variable as unset.
  auto first = [](std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* v = std::getenv(name);
      if (v != nullptr && *v != '\0') return std::string(v);
    }
    return std::string();
  };
  NetworkEnvironment env;
  // libcurl reads only the lower-case http_proxy (a safeguard for CGI
  // programs, where HTTP_PROXY comes from a request header); a desktop
  // program honours HTTP_PROXY too.
  env.httpProxy = first({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  env.httpsProxy = first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  env.noProxy = first({"no_proxy", "NO_PROXY"});
  auto var = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  env.caFile = var("SSL_CERT_FILE");
  env.caPath = var("SSL_CERT_DIR");
  return env;
}

std::shared_ptr<Client> NewClient(std::string_view baseURL, std::string_view token,
                                  const NetworkEnvironment& env) {
  // Done already when the environment came from ReadNetworkEnvironment.
  std::call_once(curlInit, initCurl);
  std::shared_ptr<Client> c(new Client());
  c->impl_->env = env;
  std::string base(baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  c->Base = std::move(base);
  c->Token = std::string(token);
  return c;
}

void Client::SetTimeoutForTesting(std::chrono::milliseconds timeout) {
  impl_->timeoutMs.store(timeout.count());
}

void Client::SetStallTimeForTesting(std::chrono::seconds window) {
  impl_->stallSeconds.store(static_cast<long>(window.count()));
}

void Client::SetReachabilityListener(ReachabilityListener listener) {
  auto shared =
      listener ? std::make_shared<const ReachabilityListener>(std::move(listener)) : nullptr;
  std::lock_guard lock(impl_->listenMu);
  impl_->listener = std::move(shared);
}

void Client::DropIdleConnections() {
  impl_->dropIdle();
}

void Client::SetTrustedCAForTesting(const std::string& pemFile) {
  impl_->env.caFile = pemFile;
}

std::string Client::Abs(std::string_view path) const {
  if (path.starts_with("http://") || path.starts_with("https://")) return std::string(path);
  std::size_t start = path.find_first_not_of('/');
  path = start == std::string_view::npos ? std::string_view() : path.substr(start);
  return Base + "/" + std::string(path);
}

Status Client::checkEndpoint(std::string_view endpoint) const {
  const std::string url = Abs(endpoint);
  // The redirect policy keeps every exchange on TLS once it started there;
  // an endpoint the service names is no different. A form post carries the
  // session cookie and the CSRF value, an upload the user's files: from an
  // https service, a plain-http endpoint is refused before anything is sent.
  auto startsWith = [](std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (startsWith(Base, "https://") && startsWith(url, "http://")) {
    // Shown without its query (it may hold values meant for the service)
    // and without a password.
    std::string shown = redactURL(url);
    shown.resize(std::min(shown.size(), shown.find_first_of("?#")));
    return Fail(scrub("Unverschlüsselter Endpunkt abgelehnt: " + shown, Token));
  }
  return {};
}

std::string queryEscape(std::string_view s) {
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
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::size_t b = text.find_first_not_of(kSpace);
  text = b == std::string::npos ? std::string()
                                : text.substr(b, text.find_last_not_of(kSpace) - b + 1);
  if (auto page = htmlPageText(text)) text = scrub(*page, secret);
  if (text.size() > kMessageCut) text.resize(kMessageCut);
  return text;
}

Result<std::string> Client::Request(std::string_view method, std::string_view path,
                                    const FormValues* form, bool withToken) {
  return exchange(method, path, form, withToken, nullptr);
}

Result<std::string> Client::exchange(std::string_view method, std::string_view path,
                                     const FormValues* form, bool withToken, Answer* answer) {
  Exchange ex;
  ex.method = std::string(method);
  ex.url = Abs(path);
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
  const std::string service = Abs("");
  const bool fromService = reply->authSent && sameOrigin(reply->url, service);
  if (answer != nullptr) {
    answer->verdict = fromService;
    answer->capped = reply->capped;
    answer->asSent = reply->asSent;
    answer->forgotten = forgottenSession(*reply, service);
  }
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

template <class Reply>
Result<Reply> Client::call(std::string_view method, std::string_view path, const FormValues* form,
                           bool withToken, Result<Reply> (*decode)(std::string_view)) {
  Answer answer;
  auto body = exchange(method, path, form, withToken, &answer);
  if (!body) return std::unexpected(std::move(body.error()));
  // Cut at the cap, the reply would fail to decode as if it were broken.
  if (answer.capped) return Fail(fmt::format("Antwort zu groß (mehr als {} MiB)", kReplyCap >> 20));
  auto reply = decode(*body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The service's own "error" texts are shown as they are, but never with
  // the token in them: a careless server may echo it back.
  if (!reply->Ok) return refusal(scrub(reply->Error, Token), answer.verdict);
  return reply;
}

Result<std::string> Client::Redeem(const std::string& code) {
  const FormValues form{{"action", "redeem"}, {"code", code}};
  auto reply = call("POST", kAPI, &form, false, decodeRedeemReply);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->Token.empty()) return Fail(reply->Error);
  Token = reply->Token;
  return reply->Token;
}

Result<tw::core::Session> Client::StartSession() {
  // One renewal at a time. The service's cookie for a session is stored as
  // the reply's head arrives, its CSRF value only once the body is decoded:
  // two renewals side by side (the timer, a probe, a resume, a submission's
  // retry) could leave the cookie of one with the CSRF value of the other,
  // and every post refused. A caller that comes while a renewal runs waits
  // for it and takes its outcome.
  std::promise<Result<tw::core::Session>> mine;
  std::shared_future<Result<tw::core::Session>> running;
  {
    std::lock_guard lock(impl_->renewMu);
    running = impl_->renewal;
    if (!running.valid()) impl_->renewal = mine.get_future().share();
  }
  if (running.valid()) return running.get();

  auto s = call("GET", std::string(kAPI) + "?action=session", nullptr, true, decodeSession);
  if (s) CSRF = s->CSRF;
  {
    std::lock_guard lock(impl_->renewMu);
    impl_->renewal = {};
  }
  mine.set_value(s);
  return s;
}

Result<tw::core::Manifest> Client::Manifest() {
  return call("GET", std::string(kAPI) + "?action=manifest", nullptr, true, decodeManifest);
}

Result<tw::core::Section> Client::Section(const std::string& id) {
  auto r = call("GET", std::string(kAPI) + "?action=section&section=" + queryEscape(id), nullptr,
                true, DecodeSectionReply);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->Section);
}

Result<std::string> Client::BrowserURL(const std::string& target) {
  auto r = call("GET", std::string(kAPI) + "?action=browser_url&target=" + queryEscape(target),
                nullptr, true, decodeBrowserReply);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->URL);
}

Result<std::string> Client::Execute(const std::string& op, const FormValues& params) {
  FormValues form{{"action", "execute"}, {"op", op}};
  for (const auto& [name, value] : params) form[name] = value;
  auto r = call("POST", kAPI, &form, true, decodeExecuteReply);
  if (!r) return std::unexpected(std::move(r.error()));
  return scrub(std::move(r->Message), Token);
}

Result<std::string> Client::Flash() {
  auto r = call("GET", std::string(kAPI) + "?action=flash", nullptr, true, decodeFlashReply);
  if (!r) return std::unexpected(std::move(r.error()));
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

  // Refused before anything is sent or any file is opened.
  if (auto allowed = checkEndpoint(action.Endpoint); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // The post rests on the session's cookie and CSRF value. The service may
  // have forgotten the session (a restart, or its own expiry): then one new
  // session and the same submission once more.
  auto send = [&](bool* stale) {
    return action.Multipart ? submitMultipart(values, action, files, progress, stale)
                            : postForm(values, action, stale);
  };
  bool stale = false;
  auto sent = send(&stale);
  if (!sent && stale && StartSession()) sent = send(nullptr);
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto flash = Flash();
  if (!flash) return flash;
  if (flash->empty()) return std::string("Aktion abgeschlossen.");
  return flash;
}

Status Client::postForm(const FormValues& values, const Action& action, bool* stale) {
  // csrf first, then the hidden values, then what the user entered: a later
  // name replaces an earlier one.
  FormValues form{{"csrf", CSRF.get()}};
  for (const auto& [name, value] : action.Hidden) form[name] = hiddenText(value);
  for (const auto& [name, value] : values) form[name] = value;
  Answer answer;
  auto body = exchange("POST", action.Endpoint, &form, false, &answer);
  if (!body) {
    tw::Error failed = std::move(body.error());
    if (stale != nullptr) *stale = answer.forgotten;
    if (failed.httpStatus != 0 && !answer.asSent) {
      failed.message = failedAfterRedirect(failed.message);
    }
    return std::unexpected(std::move(failed));
  }
  return {};
}

}  // namespace tw::core
