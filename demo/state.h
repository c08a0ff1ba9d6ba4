#pragma once
// What the demo remembers while it runs: the one-time pairing code, the
// desktop token, browser sessions with their CSRF values and pending flash
// messages. Shared by the server's worker threads, so every member is behind
// one lock.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tw::demo {

class DemoState {
 public:
  DemoState(std::string pairingCode, std::string token);

  const std::string& pairingCode() const { return pairingCode_; }

  // The token for the right code, once; nothing for a wrong or used code.
  std::optional<std::string> Redeem(std::string_view code);

  // Whether an "Authorization" header carries the token.
  bool Authorized(std::string_view authorization) const;

  struct Session {
    std::string id;
    std::string csrf;
  };
  // The session named by the request's cookie, or a new one.
  Session OpenSession(std::string_view cookieHeader);
  // The session id if the cookie names a session whose CSRF value is `csrf`.
  std::optional<std::string> CheckCSRF(std::string_view cookieHeader, std::string_view csrf);

  // Forgets every session, as a restarted service or an expiry does: a post
  // with a forgotten session's cookie is then refused like one without.
  void ForgetSessions();

  void SetFlash(const std::string& sessionID, std::string message);
  // The pending message of the cookie's session, handed out once.
  std::optional<std::string> TakeFlash(std::string_view cookieHeader);

  // Sleeps up to `d`; returns early (false) once Stop was called.
  bool Sleep(std::chrono::milliseconds d);
  void Stop();

  static constexpr std::string_view kCookieName = "TWDEMOSESSID";

 private:
  std::optional<std::string> sessionIDLocked(std::string_view cookieHeader) const;

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
  const std::string pairingCode_;
  const std::string token_;
  bool redeemed_ = false;
  std::map<std::string, std::string> csrfBySession_;
  std::deque<std::string> sessionOrder_;  // oldest first, for eviction
  std::map<std::string, std::string> flashBySession_;
};

// The normalised form in which codes are compared: white space at both ends
// removed, ASCII letters in upper case.
std::string NormalizeCode(std::string_view code);

}  // namespace tw::demo
