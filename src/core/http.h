#pragma once
// The HTTP exchange under Client: one libcurl easy handle per exchange, the
// redirect loop, the reply cap and the error texts. Internal to tw_core.
#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client.h"
#include "core/cookie_jar.h"

namespace tw::core {

inline constexpr std::size_t kReplyCap = 8u << 20;      // bytes of a reply that Request keeps
inline constexpr std::size_t kDrainCap = 2u << 20;      // bytes of a multipart reply read
inline constexpr int kMaxRedirects = 10;                // redirects followed in a row
inline constexpr long long kDefaultTimeoutMs = 75'000;  // the whole exchange
// Establishing the connection (TCP, and TLS for https): a service that never
// accepts fails a section or a clip after this, not after the whole 75 s.
inline constexpr long long kConnectTimeoutMs = 10'000;
// An upload has no total limit (a large file on a slow uplink may take hours);
// it fails once less than kStallBytesPerSecond moved for this long.
inline constexpr long kDefaultStallSeconds = 75;
inline constexpr long kStallBytesPerSecond = 1024;

// A request body streamed to libcurl that can be read again from any offset:
// a 307/308 redirect sends it again, and so does libcurl when a reused
// connection turns out to be dead.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills buf with up to n bytes starting at offset and returns the count;
  // 0 only at the end of the body.
  virtual Result<std::size_t> readAt(std::uint64_t offset, char* buf, std::size_t n) const = 0;
};

struct Exchange {
  std::string method;
  std::string url;
  // Headers of our own, "Name: value", besides "Authorization".
  std::vector<std::string> headers;
  // Sent as "Authorization: Bearer …" when not empty (and only to the same
  // host or its subdomains across redirects).
  std::string bearer;
  // At most one of the two bodies; neither means no body.
  std::optional<std::string_view> body;
  const BodySource* stream = nullptr;
  std::size_t cap = kReplyCap;
  bool keepBody = true;  // false: the reply is read up to cap and dropped
  const UploadProgress* progress = nullptr;
};

struct Reply {
  long status = 0;
  std::string body;
  std::string url;        // where the answer came from, after redirects
  bool authSent = false;  // the last request carried the token
  bool capped = false;    // the body went on past the cap and was cut there
  // Which request the answer is to. asSent: the request as it was sent,
  // body and all (no redirect came before it, or only 307/308 ones, which
  // repeat method and body); after a 301/302/303 it answers a GET of
  // another page. oneOrigin: every hop went to the first one's origin.
  bool asSent = true;
  bool oneOrigin = true;
};

struct Client::Impl {
  Impl();
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The DNS cache, TLS sessions and the public suffix list are shared through
  // one CURLSH, with locks: libcurl documents these as safe across threads.
  // Cookies and connections are not: the cookies live in `cookies` and are
  // loaded into each exchange's handle, and each idle easy handle keeps its
  // own connections and goes back into a small pool for the next exchange.
  CURL* acquire();
  void release(CURL* h);
  // Closes the idle handles and with them their connections.
  void dropIdle();
  // Tells the listener, if any, whether an exchange reached the service.
  void tellReached(bool reached) const;

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex poolMu;
  std::vector<CURL*> idle;
  CookieJar cookies;
  mutable std::mutex listenMu;
  std::shared_ptr<const ReachabilityListener> listener;
  std::atomic<long long> timeoutMs{kDefaultTimeoutMs};
  std::atomic<long> stallSeconds{kDefaultStallSeconds};
  // Proxies and trusted roots, fixed when the client is made.
  NetworkEnvironment env;
  // The session renewal under way, if any: its callers share its outcome
  // (see Client::StartSession).
  std::mutex renewMu;
  std::shared_future<Result<Session>> renewal;
};

// One exchange with redirects. A transport failure comes back as
// `Get "URL": cause`; a reply of any status is a success here.
Result<Reply> perform(Client::Impl& impl, const Exchange& ex);

// Same scheme, host and port (default ports filled in).
bool sameOrigin(const std::string& a, const std::string& b);

// Whether a form post's or upload's reply says that the service forgot the
// session: 401, 403 or 419 (the status some frameworks use for an expired
// CSRF value) in answer to the post itself, at the service's origin
// (`service`), with nothing but 307/308 hops within that origin before it.
// A refusal after a 303 answers the page the service sent the client to
// once it had taken the post; one that came by way of another origin
// answers a request that origin chose to pass on. Sending the post again
// would repeat an action that may be done, or hand the new CSRF value to a
// stranger.
bool forgottenSession(const Reply& reply, const std::string& service);

// The error text of a post that the service answered with a 301/302/303
// redirect and whose following page failed with `failure`: the post went
// out once and is not sent again, and the user learns that, rather than that
// the action failed (it may well have been carried out).
std::string failedAfterRedirect(const std::string& failure);

// "Get", "Post": the method as the error texts write it.
std::string methodWord(std::string_view method);

// The URL as error texts show it: a password in it becomes "***".
std::string redactURL(const std::string& url);

// The form body: name=value pairs in the map's (byte) order joined by "&",
// both sides escaped with queryEscape.
std::string formEncode(const FormValues& form);

// Replaces every occurrence of secret in text with "***".
std::string scrub(std::string text, std::string_view secret);

}  // namespace tw::core
