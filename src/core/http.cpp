// One exchange with the service on libcurl: the request, its redirects, the
// reply read under its cap, and what a failure says to the user.
#include "core/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>

#include "core/transport_cause.h"

namespace tw::core {

namespace {

constexpr std::size_t kIdleHandles = 8;

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Client::Impl*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
}

void unlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<Client::Impl*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

struct Target {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // the scheme's default when the URL names none
};

// Parses an absolute URL. Unknown schemes parse too, so that the caller can
// name them in its error.
Result<Target> parseTarget(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u) return Fail("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    if (url.find("://") == std::string::npos) return Fail("unsupported protocol scheme \"\"");
    return Fail(curl_url_strerror(rc));
  }
  Target t;
  t.scheme = lower(urlPart(u.get(), CURLUPART_SCHEME));
  t.host = lower(urlPart(u.get(), CURLUPART_HOST));
  t.port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  return t;
}

bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  // An IPv6 literal has no subdomains.
  if (sub.find(':') != std::string::npos) return false;
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

bool isLoopbackHost(const std::string& host) {
  bool ipv4 = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
  return host == "localhost" || host.ends_with(".localhost") || host == "::1" ||
         (ipv4 && host.starts_with("127."));
}

struct HopState {
  std::string* body = nullptr;
  bool keep = true;
  std::size_t cap = 0;
  std::size_t got = 0;
  bool capped = false;
  const BodySource* src = nullptr;
  std::uint64_t pos = 0;
  std::optional<Error> readError;
  const UploadProgress* progress = nullptr;
};

std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<HopState*>(user);
  std::size_t len = size * n;
  std::size_t take = std::min(len, s->cap - s->got);
  if (s->keep) s->body->append(data, take);
  s->got += take;
  if (take < len) {
    // Past the cap: stop reading. libcurl ends the transfer with a write
    // error, which perform treats as the end of the body.
    s->capped = true;
    return 0;
  }
  return len;
}

std::size_t onRead(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<HopState*>(user);
  auto got = s->src->readAt(s->pos, buf, size * n);
  if (!got) {
    s->readError = got.error();
    return CURL_READFUNC_ABORT;
  }
  s->pos += *got;
  return *got;
}

int onSeek(void* user, curl_off_t offset, int origin) {
  auto* s = static_cast<HopState*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > s->src->size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  s->pos = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* s = static_cast<HopState*>(user);
  // Forwarded also when nothing changed: libcurl calls this about once a
  // second while an upload waits, which lets a receiver that throttles its
  // updates still show the last figure of a stalled upload.
  if (s->src != nullptr) (*s->progress)(static_cast<std::uint64_t>(ulnow), s->src->size());
  return 0;
}

// Every proxy setting is given to libcurl, also as "" for none, so that it
// never looks at the environment itself (see NetworkEnvironment). Loopback
// never goes through a proxy, so the local demo service works with a proxy
// configured for the outside world.
void setProxy(CURL* h, const NetworkEnvironment& env, const Target& t) {
  const std::string* proxy = t.scheme == "https" ? &env.httpsProxy : &env.httpProxy;
  curl_easy_setopt(h, CURLOPT_PROXY, isLoopbackHost(t.host) ? "" : proxy->c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, env.noProxy.c_str());
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool hasHeader(CURL* h, const char* name) {
  struct curl_header* hdr = nullptr;
  return curl_easy_header(h, name, 0, CURLH_HEADER, -1, &hdr) == CURLHE_OK;
}

}  // namespace

bool sameOrigin(const std::string& a, const std::string& b) {
  auto x = parseTarget(a);
  auto y = parseTarget(b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

bool forgottenSession(const Reply& reply, const std::string& service) {
  const bool refusal = reply.status == 401 || reply.status == 403 || reply.status == 419;
  return refusal && reply.asSent && reply.oneOrigin && sameOrigin(reply.url, service);
}

std::string failedAfterRedirect(const std::string& failure) {
  // The service's text comes last, as in every other error text: it may end
  // in a full stop of its own, or in nothing.
  return "Gesendet und vom Dienst weitergeleitet, nicht erneut gesendet (ob die Aktion "
         "ausgeführt wurde, zeigt das Dashboard); die Seite danach meldet " +
         failure;
}

std::string methodWord(std::string_view method) {
  std::string s = lower(std::string(method));
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

std::string redactURL(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return url;
  }
  char* pw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PASSWORD, &pw, 0) != CURLUE_OK || pw == nullptr) return url;
  curl_free(pw);
  curl_url_set(u.get(), CURLUPART_PASSWORD, "***", 0);
  std::string out = urlPart(u.get(), CURLUPART_URL);
  return out.empty() ? url : out;
}

std::string scrub(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  std::size_t at = text.find(secret);
  if (at == std::string::npos) return text;
  // Written anew in one pass: replacing in place moves the rest of the text
  // at every occurrence, and a reply may echo the token a hundred thousand
  // times.
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (; at != std::string::npos; at = text.find(secret, from)) {
    out.append(text, from, at - from);
    out += "***";
    from = at + secret.size();
  }
  out.append(text, from);
  return out;
}

Client::Impl::Impl() {
  share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_PSL);
}

Client::Impl::~Impl() {
  for (CURL* h : idle) curl_easy_cleanup(h);
  idle.clear();
  curl_share_cleanup(share);
}

CURL* Client::Impl::acquire() {
  {
    std::lock_guard lock(poolMu);
    if (!idle.empty()) {
      CURL* h = idle.back();
      idle.pop_back();
      return h;
    }
  }
  CURL* h = curl_easy_init();
  // A pooled handle is reused without curl_easy_reset, which would switch
  // the cookie engine off (and setting "" again after each reset leaks
  // libcurl's list of files to load). "" switches it on without any file;
  // its cookies are the client's jar's, loaded before each hop.
  if (h != nullptr) {
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  }
  return h;
}

void Client::Impl::dropIdle() {
  std::vector<CURL*> closing;
  {
    std::lock_guard lock(poolMu);
    closing.swap(idle);
  }
  for (CURL* h : closing) curl_easy_cleanup(h);
}

void Client::Impl::tellReached(bool reached) const {
  std::shared_ptr<const ReachabilityListener> l;
  {
    std::lock_guard lock(listenMu);
    l = listener;
  }
  if (l) (*l)(reached);
}

void Client::Impl::release(CURL* h) {
  {
    std::lock_guard lock(poolMu);
    if (idle.size() < kIdleHandles) {
      idle.push_back(h);
      return;
    }
  }
  curl_easy_cleanup(h);
}

namespace {

// What one hop sends. A redirect changes it: the next URL, a 301/302/303
// turns the request into a GET without body, and the token, once dropped,
// stays dropped.
struct Hop {
  std::string method;
  std::string url;
  bool withBody = false;
  bool sendAuth = false;
};

// The limits of one hop: a plain exchange shares one deadline over all its
// hops; an upload is bounded by its progress, not by a total (see
// kStallBytesPerSecond).
struct Limits {
  bool upload = false;
  long long timeoutMs = 0;
  long long remainingMs = 0;
  long stallSeconds = 0;
};

// The request headers of one hop: ours, the token, and empty values that
// remove the ones libcurl would add beyond host, length, cookies and encodings.
SlistPtr hopHeaders(const Exchange& ex, const Hop& hop) {
  SlistPtr headers;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  bool ownType = false;
  for (const auto& line : ex.headers) {
    bool isType = line.starts_with("Content-Type:");
    if (isType && !hop.withBody) continue;  // the body was dropped by a redirect
    ownType = ownType || isType;
    add(line);
  }
  if (hop.sendAuth) add("Authorization: Bearer " + ex.bearer);
  add("Accept:");
  add("Expect:");
  if (!ownType) add("Content-Type:");
  return headers;
}

// The method and body of one hop. Every option is set again for every
// exchange, so nothing of an earlier one on this pooled handle carries over:
// back to a bare GET first.
void setMethodAndBody(CURL* h, const Exchange& ex, const Hop& hop, HopState& st) {
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  const std::string& method = hop.method;
  if (hop.withBody) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (ex.stream != nullptr) {
      st.src = ex.stream;
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.stream->size()));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &st);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &st);
      if (ex.progress != nullptr && *ex.progress) {
        st.progress = ex.progress;
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &st);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      }
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, ex.body->data());
    }
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    // A POST without a body still says "Content-Length: 0".
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// Sets every option of one hop on the pooled handle.
void setUpHop(CURL* h, const Client::Impl& impl, const Exchange& ex, const Hop& hop,
              const Target& target, const Limits& limits, HopState& st, curl_slist* headers,
              char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  const long connectMs = static_cast<long>(std::min(kConnectTimeoutMs, limits.timeoutMs));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  if (limits.upload) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
  } else {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.remainingMs));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 0L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 0L);
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  setProxy(h, impl.env, target);
  // A private authority replaces the system's roots; it never switches
  // verification off.
  if (!impl.env.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, impl.env.caFile.c_str());
  if (!impl.env.caPath.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, impl.env.caPath.c_str());
  setMethodAndBody(h, ex, hop, st);
}

// A hop that did not complete: its cause as the error text shows it.
std::string transferFailure(CURL* h, CURLcode rc, const char* errbuf, const Limits& limits) {
  // Past the connection's set-up only the progress limit can time out.
  curl_off_t started = 0;
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &started);
  if (limits.upload && rc == CURLE_OPERATION_TIMEDOUT && started > 0) {
    return fmt::format("Übertragung ins Stocken geraten: weniger als {} KiB/s seit {} s",
                       kStallBytesPerSecond / 1024, limits.stallSeconds);
  }
  return TransportCause(rc, errbuf);
}

std::optional<std::string> unsupportedScheme(const Target& t) {
  if (t.scheme == "http" || t.scheme == "https") return std::nullopt;
  return fmt::format("unsupported protocol scheme \"{}\"", t.scheme);
}

// The redirect policy: the hop that follows a redirect from `from` (at
// `fromTarget`) to `nextURL`, or why it is refused.
std::expected<Hop, std::string> redirectHop(const Hop& from, const Target& fromTarget,
                                            const Target& initial, long status, std::string nextURL,
                                            int redirects) {
  if (redirects >= kMaxRedirects) return std::unexpected(TooManyRedirects(kMaxRedirects));
  auto dest = parseTarget(nextURL);
  if (!dest) return std::unexpected(dest.error().message);
  if (auto bad = unsupportedScheme(*dest)) return std::unexpected(*bad);
  // The service never needs to leave TLS, and the cookie store would send
  // its cookies in clear there.
  if (fromTarget.scheme == "https" && dest->scheme != "https") {
    return std::unexpected("Weiterleitung von HTTPS auf unverschlüsseltes HTTP abgelehnt");
  }
  Hop next = from;
  next.url = std::move(nextURL);
  // The token goes only to the host it was meant for or a subdomain of it,
  // with scheme and port unchanged: another port may be another program.
  // Once dropped it stays dropped.
  if (!isDomainOrSubdomain(dest->host, initial.host) || dest->scheme != initial.scheme ||
      dest->port != initial.port) {
    next.sendAuth = false;
  }
  // 301, 302 and 303 turn the request into a GET without body, as browsers
  // do; 307 and 308 repeat it as it was.
  if (status == 301 || status == 302 || status == 303) {
    if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
    next.withBody = false;
  }
  return next;
}

// A failed exchange as the error texts write it: `Get "URL": cause`, never
// with the token in it.
std::unexpected<Error> exchangeError(const Exchange& ex, const std::string& url,
                                     const std::string& cause) {
  return Fail(
      scrub(fmt::format("{} \"{}\": {}", methodWord(ex.method), redactURL(url), cause), ex.bearer));
}

// Runs one hop on the handle: its reply of any status, or why it did not
// complete.
Result<Reply> runHop(CURL* h, Client::Impl& impl, const Exchange& ex, const Hop& hop,
                     const Target& target, const Limits& limits) {
  Reply reply;
  HopState st;
  st.body = &reply.body;
  st.keep = ex.keepBody;
  st.cap = ex.cap;
  char errbuf[CURL_ERROR_SIZE] = {0};
  SlistPtr headers = hopHeaders(ex, hop);
  setUpHop(h, impl, ex, hop, target, limits, st, headers.get(), errbuf);
  const CookieJar::Lines loaded = impl.cookies.loadInto(h);
  CURLcode rc = curl_easy_perform(h);
  impl.cookies.takeBack(h, loaded);
  // The buffers named above die with this hop.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  if (st.readError) return std::unexpected(std::move(*st.readError));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  // Only our own cap ends a reply early on purpose: its bytes so far are the
  // body. Any other failure, also after the reply's head (a connection cut
  // while an upload still ran behind an early 200), means the exchange did
  // not complete, whatever the status line said.
  // A file that could not be read (above) is the upload's own failure; any
  // other that ended without a reply is the network's.
  const bool reached = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && st.capped);
  impl.tellReached(reached);
  if (!reached) return exchangeError(ex, hop.url, transferFailure(h, rc, errbuf, limits));

  reply.url = hop.url;
  reply.authSent = hop.sendAuth;
  reply.capped = st.capped;
  return reply;
}

}  // namespace

Result<Reply> perform(Client::Impl& impl, const Exchange& ex) {
  using Clock = std::chrono::steady_clock;
  Limits limits;
  limits.upload = ex.stream != nullptr;
  limits.timeoutMs = impl.timeoutMs.load();
  limits.stallSeconds = impl.stallSeconds.load();
  const auto deadline = Clock::now() + std::chrono::milliseconds(limits.timeoutMs);

  Hop hop{ex.method, ex.url, ex.body.has_value() || ex.stream != nullptr, !ex.bearer.empty()};
  auto first = parseTarget(hop.url);
  if (!first) return exchangeError(ex, hop.url, first.error().message);
  const Target initial = *first;

  CURL* h = impl.acquire();
  if (h == nullptr) return exchangeError(ex, hop.url, "out of memory");
  Client::Impl* owner = &impl;
  auto giveBack = [owner](CURL* p) { owner->release(p); };
  std::unique_ptr<CURL, decltype(giveBack)> held(h, giveBack);

  // Which request the answer is to (see Reply).
  bool asSent = true;
  bool oneOrigin = true;
  for (int redirects = 0;; ++redirects) {
    auto target = parseTarget(hop.url);
    if (!target) return exchangeError(ex, hop.url, target.error().message);
    if (auto bad = unsupportedScheme(*target)) return exchangeError(ex, hop.url, *bad);
    oneOrigin = oneOrigin && target->scheme == initial.scheme && target->host == initial.host &&
                target->port == initial.port;
    limits.remainingMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (!limits.upload && limits.remainingMs <= 0) {
      return exchangeError(ex, hop.url, TransportCause(CURLE_OPERATION_TIMEDOUT, ""));
    }
    auto reply = runHop(h, impl, ex, hop, *target, limits);
    if (reply) {
      reply->asSent = asSent;
      reply->oneOrigin = oneOrigin;
    }
    if (!reply || !isRedirect(reply->status) || !hasHeader(h, "Location")) return reply;
    if (reply->status != 307 && reply->status != 308) asSent = false;

    char* next = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) return exchangeError(ex, hop.url, "failed to parse Location header");
    std::string nextURL(next);
    auto following = redirectHop(hop, *target, initial, reply->status, nextURL, redirects);
    if (!following) return exchangeError(ex, nextURL, following.error());
    hop = std::move(*following);
  }
}

}  // namespace tw::core
