#include "core/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "core/http.h"
#include "core/value.h"

namespace tw::core {

namespace {

constexpr std::string_view kAPI = "api/desktop-v2.php";
constexpr std::size_t kMessageCut = 300;

std::once_flag curlInit;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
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

std::string publicAPIError(std::string_view body) {
  if (auto v = ParseJSON(body); v && v->isObject()) {
    const Value* err = v->find("error");
    const Value* msg = v->find("message");
    auto textOrNull = [](const Value* x) { return x == nullptr || x->isNull() || x->isString(); };
    if (textOrNull(err) && textOrNull(msg)) {
      if (err != nullptr && err->isString() && !err->asString().empty()) return err->asString();
      if (msg != nullptr && msg->isString() && !msg->asString().empty()) return msg->asString();
    }
  }
  std::size_t b = 0;
  std::size_t e = body.size();
  while (b < e && isSpace(body[b])) ++b;
  while (e > b && isSpace(body[e - 1])) --e;
  return std::string(body.substr(b, std::min(e - b, kMessageCut)));
}

namespace {
// A readable reply in which the service said no ("ok" false): the caller may
// need to tell this apart from a failed exchange.
std::unexpected<Error> Refused(std::string message) {
  auto e = Fail(std::move(message));
  e.error().refused = true;
  return e;
}
}  // namespace

Result<std::string> Client::request(std::string_view method, std::string_view path,
                                    const FormValues* form, bool withToken) {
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
  if (reply->status >= 400) {
    auto failed =
        Fail(scrub(fmt::format("HTTP {}: {}", reply->status, publicAPIError(reply->body)), Token));
    failed.error().httpStatus = static_cast<int>(reply->status);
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
  auto body = request("GET", std::string(kAPI) + "?action=session", nullptr, true);
  if (!body) return std::unexpected(std::move(body.error()));
  auto s = DecodeSession(*body);
  if (!s) return std::unexpected(std::move(s.error()));
  if (!s->Ok) return Refused(scrub(s->Error, Token));
  CSRF = s->CSRF;
  return std::move(*s);
}

Result<tw::core::Manifest> Client::Manifest() {
  auto body = request("GET", std::string(kAPI) + "?action=manifest", nullptr, true);
  if (!body) return std::unexpected(std::move(body.error()));
  auto m = DecodeManifest(*body);
  if (!m) return std::unexpected(std::move(m.error()));
  if (!m->Ok) return Refused(scrub(m->Error, Token));
  return std::move(*m);
}

Result<tw::core::Section> Client::Section(const std::string& id) {
  auto body = request("GET", std::string(kAPI) + "?action=section&section=" + QueryEscape(id),
                      nullptr, true);
  if (!body) return std::unexpected(std::move(body.error()));
  auto r = DecodeSectionReply(*body);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->Ok) return Refused(scrub(r->Error, Token));
  return std::move(r->Section);
}

Result<std::string> Client::BrowserURL(const std::string& target) {
  auto body =
      request("GET", std::string(kAPI) + "?action=browser_url&target=" + QueryEscape(target),
              nullptr, true);
  if (!body) return std::unexpected(std::move(body.error()));
  auto r = DecodeBrowserReply(*body);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->Ok) return Refused(scrub(r->Error, Token));
  return std::move(r->URL);
}

Result<std::string> Client::Execute(const std::string& op, const FormValues& params) {
  FormValues form{{"action", "execute"}, {"op", op}};
  for (const auto& [name, value] : params) form[name] = value;
  auto body = request("POST", kAPI, &form, true);
  if (!body) return std::unexpected(std::move(body.error()));
  auto r = DecodeExecuteReply(*body);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->Ok) return Refused(scrub(r->Error, Token));
  return std::move(r->Message);
}

Result<std::string> Client::Flash() {
  auto body = request("GET", std::string(kAPI) + "?action=flash", nullptr, true);
  if (!body) return std::unexpected(std::move(body.error()));
  auto r = DecodeFlashReply(*body);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->Ok) return Refused(scrub(r->Error, Token));
  auto it = r->Flash.find("message");
  return it == r->Flash.end() ? std::string() : it->second;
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
