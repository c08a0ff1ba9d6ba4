/*
 * Implements the one-time exchange of the code for the token and a table of browser sessions.
 * Three containers describe the sessions and change together under one mutex: ids with their CSRF
 * values, the order of creation, and pending messages. Every cookie lookup goes through
 * sessionIDLocked.
 */
#include "state.h"

#include <openssl/crypto.h>

#include <cctype>

#include "random.h"

namespace tw::demo {
namespace {

// Sessions are cheap, but a client that never keeps cookies would otherwise
// grow the table forever.
constexpr std::size_t kMaxSessions = 512;

// The lengths must match first, because CRYPTO_memcmp reads the same number of bytes from both
// sides; its running time does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string NormalizeCode(std::string_view code) {
  std::string out;
  for (unsigned char c : trim(code)) out += static_cast<char>(std::toupper(c));
  return out;
}

DemoState::DemoState(std::string pairingCode, std::string token)
    : pairingCode_(std::move(pairingCode)), token_(std::move(token)) {}

// Check and mark happen under one lock, so two simultaneous calls with the right code cannot both
// get the token. A wrong code does not use up the right one.
std::optional<std::string> DemoState::Redeem(std::string_view code) {
  std::lock_guard lock(mu_);
  if (redeemed_ || !sameSecret(NormalizeCode(code), NormalizeCode(pairingCode_))) {
    return std::nullopt;
  }
  redeemed_ = true;
  return token_;
}

// Needs no lock because token_ is const. The scheme must be spelled exactly "Bearer" with one
// space.
bool DemoState::Authorized(std::string_view authorization) const {
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer)) return false;
  return sameSecret(authorization.substr(kBearer.size()), token_);
}

// The caller must hold mu_; locking here would deadlock, as std::mutex is not recursive.
std::optional<std::string> DemoState::sessionIDLocked(std::string_view cookieHeader) const {
  // Cookie: a=1; TWDEMOSESSID=abc; b=2
  while (!cookieHeader.empty()) {
    auto semi = cookieHeader.find(';');
    std::string_view pair = trim(cookieHeader.substr(0, semi));
    cookieHeader =
        semi == std::string_view::npos ? std::string_view{} : cookieHeader.substr(semi + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != kCookieName) continue;
    std::string id(trim(pair.substr(eq + 1)));
    // An unknown id does not end the search, so a stale cookie ahead of a valid one of the same
    // name is passed over.
    if (csrfBySession_.contains(id)) return id;
  }
  return std::nullopt;
}

DemoState::Session DemoState::OpenSession(std::string_view cookieHeader) {
  std::lock_guard lock(mu_);
  if (auto id = sessionIDLocked(cookieHeader)) return Session{*id, csrfBySession_.at(*id)};
  // Evicts by age of creation, not by last use, and before inserting, so the table never exceeds
  // kMaxSessions.
  if (sessionOrder_.size() >= kMaxSessions) {
    csrfBySession_.erase(sessionOrder_.front());
    flashBySession_.erase(sessionOrder_.front());
    sessionOrder_.pop_front();
  }
  Session s{RandomHex(16), RandomHex(24)};
  csrfBySession_[s.id] = s.csrf;
  sessionOrder_.push_back(s.id);
  return s;
}

std::optional<std::string> DemoState::CheckCSRF(std::string_view cookieHeader,
                                                std::string_view csrf) {
  std::lock_guard lock(mu_);
  auto id = sessionIDLocked(cookieHeader);
  if (!id || !sameSecret(csrf, csrfBySession_.at(*id))) return std::nullopt;
  return id;
}

void DemoState::ForgetSessions() {
  std::lock_guard lock(mu_);
  csrfBySession_.clear();
  sessionOrder_.clear();
  flashBySession_.clear();
}

void DemoState::SetFlash(const std::string& sessionID, std::string message) {
  std::lock_guard lock(mu_);
  // Ignoring forgotten sessions keeps messages from piling up for ids that nothing would evict.
  if (csrfBySession_.contains(sessionID)) flashBySession_[sessionID] = std::move(message);
}

std::optional<std::string> DemoState::TakeFlash(std::string_view cookieHeader) {
  std::lock_guard lock(mu_);
  auto id = sessionIDLocked(cookieHeader);
  if (!id) return std::nullopt;
  auto it = flashBySession_.find(*id);
  if (it == flashBySession_.end()) return std::nullopt;
  std::string msg = std::move(it->second);
  flashBySession_.erase(it);
  return msg;
}

bool DemoState::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // Waiting releases mu_, so other requests proceed. wait_for yields the predicate's value, hence
  // the negation: true after the full time, false once stopped.
  return !stopCv_.wait_for(lock, d, [&] { return stopped_; });
}

void DemoState::Stop() {
  {
    // Set under the lock so that a sleeper between its test and its wait cannot miss the wake-up.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stopCv_.notify_all();
}

}  // namespace tw::demo
