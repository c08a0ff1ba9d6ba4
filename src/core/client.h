#pragma once
// The service client: one Client per pairing or connection, shared by every
// background task that talks to the service. All operations block and must
// never run on the GTK main loop.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/types.h"

namespace tw::core {

// Form values: one text per name. A std::map keeps names in byte order, which
// is the order of the form encoding.
using FormValues = std::map<std::string, std::string>;

// The files chosen for an action's "file" fields, by the field's position in
// the action's Fields, each as the file system names it (bytes, not
// necessarily UTF-8). Kept apart from the form values on purpose: a file is
// uploaded only from the path its own field's control gave, never from a
// value of the same name that another control or the service supplied.
using FileChoices = std::map<std::size_t, std::string>;

// Progress of a multipart upload: bytes of the body sent so far, and the total.
// Called from the uploading thread, also repeatedly with the same figures
// (about once a second) while the upload waits.
using UploadProgress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

inline constexpr std::string_view kUserAgent = "Tidewhistle-Desktop/0.1.2-alpha";

// What a client takes from the environment. GTK changes the environment on
// the main thread while it starts, and glibc's getenv is not safe beside
// that; so the program reads these once, on the main thread, before its
// first other thread, and hands them to every client it makes. A client
// reads no environment variable after that, and neither does libcurl.
struct NetworkEnvironment {
  // The proxy for http and for https URLs and the hosts that go direct, as
  // libcurl would read them: http_proxy (and, for a desktop program, also
  // HTTP_PROXY), https_proxy or HTTPS_PROXY, then all_proxy or ALL_PROXY;
  // no_proxy or NO_PROXY. Empty: none. Loopback always goes direct.
  std::string httpProxy, httpsProxy, noProxy;
  // Trusted roots instead of the system's (SSL_CERT_FILE, SSL_CERT_DIR):
  // a company's TLS-inspecting proxy or a service with its own authority.
  std::string caFile, caPath;
};

// Reads the variables above now. Also runs libcurl's global set-up, which
// reads the environment too (the TLS library's settings) and must not race
// with other threads.
NetworkEnvironment ReadNetworkEnvironment();

// A text that one thread may replace while others read it: the session's CSRF
// value, renewed while submissions and section loads share the client.
class SharedText {
 public:
  SharedText() = default;
  SharedText(const SharedText&) = delete;
  SharedText& operator=(const SharedText&) = delete;
  SharedText& operator=(std::string value);
  std::string get() const;
  operator std::string() const { return get(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.get() == b; }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t);

 private:
  mutable std::mutex mu_;
  std::string value_;
};

// Told after every exchange whether the service was reached: false for a
// transport failure (no connection, time-out, connection lost), true for a
// reply of any status. Called on the requesting thread.
using ReachabilityListener = std::function<void(bool reached)>;

class Client {
 public:
  std::string Base;   // base URL, trailing "/" removed
  std::string Token;  // desktop token; written only by Redeem
  SharedText CSRF;    // written by StartSession, also while the client is shared

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The URL for a path: absolute http(s) URLs unchanged, else Base + "/" + path.
  std::string Abs(std::string_view path) const;

  // One exchange. form == nullptr sends no body; an empty map sends an empty
  // form body. On a status >= 400 the error is "HTTP %d: %s".
  Result<std::string> Request(std::string_view method, std::string_view path,
                              const FormValues* form, bool withToken);

  Result<std::string> Redeem(const std::string& code);
  // Opens a session (or renews it: the service may have forgotten the one
  // this client's cookie names); stores its CSRF value on success. One runs
  // at a time: a call made while another runs waits for that one and
  // returns its outcome, so cookie and CSRF value always belong together.
  Result<tw::core::Session> StartSession();
  Result<tw::core::Manifest> Manifest();
  Result<tw::core::Section> Section(const std::string& id);
  Result<std::string> BrowserURL(const std::string& target);
  Result<std::string> Execute(const std::string& op, const FormValues& params);
  Result<std::string> Flash();
  // A multipart post uploads the files of `files` for the action's "file"
  // fields; any other exchange sends `values` only. A form post or upload
  // that the service's own origin refuses with 401, 403 or 419 (a session it
  // forgot) is sent once more after StartSession, with the new CSRF value;
  // an upload is streamed again from its files. Only a refusal of the post
  // itself counts: not one of the page a 303 led to once the service took
  // the post, nor one reached by way of another origin's redirect.
  Result<std::string> SubmitAction(const FormValues& values, const Action& action,
                                   const FileChoices& files = {},
                                   const UploadProgress& progress = {});

  // Listens to every later exchange (see ReachabilityListener); an empty
  // function stops listening.
  void SetReachabilityListener(ReachabilityListener listener);
  // Closes the kept-alive connections that are idle now, so that the next
  // exchanges connect afresh: after a suspend they may be dead without the
  // client knowing.
  void DropIdleConnections();

  // Replaces the 75-second limit of every later exchange. Only tests call
  // it, so that a server that never answers does not hold them for 75 s.
  void SetTimeoutForTesting(std::chrono::milliseconds timeout);
  // Replaces the 75 seconds after which an upload that moves less than
  // 1 KiB/s is given up, for the same reason.
  void SetStallTimeForTesting(std::chrono::seconds window);
  // Trusts the certificates in this PEM file instead of the system's roots,
  // for a test's own TLS server. Call before the first request.
  void SetTrustedCAForTesting(const std::string& pemFile);

  struct Impl;

 private:
  friend std::shared_ptr<Client> NewClient(std::string_view baseURL, std::string_view token,
                                           const NetworkEnvironment& env);
  Client();
  // What an exchange tells besides its body, once a reply came.
  struct Answer {
    // The reply is the service's own word on the token: it came from the
    // service's origin with the token sent.
    bool verdict = false;
    bool capped = false;  // the body went on past the cap and was cut there
    // The reply answers the request as it was sent, body and all, not a page
    // a 301/302/303 redirect led to.
    bool asSent = false;
    // A post's refusal that names a session the service forgot (see
    // forgottenSession in http.h).
    bool forgotten = false;
  };
  // Request, also telling the Answer when asked.
  Result<std::string> exchange(std::string_view method, std::string_view path,
                               const FormValues* form, bool withToken, Answer* answer);
  // One desktop call: the exchange, the service's JSON reply decoded, and
  // its "ok" false as a refusal (the service's verdict only as exchange
  // tells it).
  template <class Reply>
  Result<Reply> call(std::string_view method, std::string_view path, const FormValues* form,
                     bool withToken, Result<Reply> (*decode)(std::string_view));
  // One sending of a form post or an upload; *stale tells a refusal that
  // names a forgotten session (see SubmitAction).
  Status postForm(const FormValues& values, const Action& action, bool* stale);
  Status submitMultipart(const FormValues& values, const Action& action, const FileChoices& files,
                         const UploadProgress& progress, bool* stale);
  // Why a post action's form or upload must not go to its endpoint, if so.
  Status checkEndpoint(std::string_view endpoint) const;
  std::unique_ptr<Impl> impl_;
};

// Cannot fail. The client is shared: requests may run on several threads.
// There is no form that reads the environment itself: the program hands
// every client the values it read at start.
std::shared_ptr<Client> NewClient(std::string_view baseURL, std::string_view token,
                                  const NetworkEnvironment& env);

// The message a failed reply's body carries: "error", else "message", else
// the trimmed body cut to 300 bytes; an HTML page gives its readable text
// (its title, else the text between its tags). Every occurrence of secret is
// replaced by "***" before anything is cut.
std::string publicAPIError(std::string_view body, std::string_view secret = {});

// Query-component escaping: letters, digits and -_.~ stay, space becomes "+",
// every other byte %XX (upper-case hex).
std::string queryEscape(std::string_view s);

}  // namespace tw::core
