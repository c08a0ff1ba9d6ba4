// A session the service forgot: a form post or upload that the service's own
// origin refuses with 401, 403 or 419 is sent once more after a new session;
// any other refusal, or one from elsewhere, is shown as it is. Also the limit
// of the connect phase and what the client tells about reaching the service.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/client.h"
#include "support/client_from_env.h"
#include "support/loopback.h"

namespace tw::core {
namespace {

using namespace std::chrono_literals;
using test::RawRequest;
using test::rawResponse;
using test::RawServer;

constexpr const char* kSessionLine = "GET /api/desktop-v2.php?action=session HTTP/1.1";
constexpr const char* kFlashLine = "GET /api/desktop-v2.php?action=flash HTTP/1.1";
// An endpoint the service moved within its own origin: 307 to dash/save.php.
constexpr const char* kMovedLine = "POST /dash/old.php HTTP/1.1";

// A service that hands out a new CSRF value with every session and accepts a
// post only with the newest one; a stale one is refused with `refusal`.
class Forgetful {
 public:
  explicit Forgetful(int refusal, bool refuseAlways = false)
      : refusal_(refusal),
        always_(refuseAlways),
        server_([this](const RawRequest& r) { return answer(r); }) {}

  std::string base() const { return server_.base(); }
  std::vector<RawRequest> requests() const { return server_.requests(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.requestLine());
    return out;
  }

 private:
  std::string answer(const RawRequest& r) {
    std::lock_guard lock(mu_);
    if (r.requestLine() == kSessionLine) {
      current_ = "csrf-" + std::to_string(++sessions_);
      return rawResponse(200, R"({"ok":true,"csrf":")" + current_ + R"("})");
    }
    if (r.requestLine() == kFlashLine) {
      return rawResponse(200, R"({"ok":true,"flash":{"message":"Gespeichert"}})");
    }
    if (r.requestLine() == kMovedLine) return rawResponse(307, "", {"Location: /dash/save.php"});
    const bool fresh = !current_.empty() && r.body.find(current_) != std::string::npos;
    if (always_ || !fresh) {
      return rawResponse(refusal_, R"({"ok":false,"error":"Sitzung abgelaufen"})");
    }
    return rawResponse(200, "ok");
  }

  int refusal_;
  bool always_;
  std::mutex mu_;
  int sessions_ = 0;
  std::string current_;
  RawServer server_;
};

Action formPost(const std::string& endpoint) {
  Action a;
  a.Kind = "post";
  a.Endpoint = endpoint;
  return a;
}

TEST(SessionRenewal, AForgottenSessionIsRenewedOnceAndThePostSentAgain) {
  const std::string post = "POST /dash/save.php HTTP/1.1";
  struct Case {
    int status;
    bool renewed;
  } cases[] = {{401, true}, {403, true}, {419, true}, {400, false}, {500, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Forgetful svc(c.status);
    auto client = NewClient(svc.base(), "tok-S");
    client->CSRF = "vergessen";
    auto r = client->SubmitAction({{"title", "x"}}, formPost("dash/save.php"));
    if (c.renewed) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, "Gespeichert");
      EXPECT_EQ(svc.lines(), (std::vector<std::string>{post, kSessionLine, post, kFlashLine}));
      EXPECT_EQ(svc.requests()[2].body, "csrf=csrf-1&title=x");
      EXPECT_EQ(client->CSRF, "csrf-1");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "HTTP " + std::to_string(c.status) + ": Sitzung abgelaufen");
      EXPECT_EQ(svc.lines(), (std::vector<std::string>{post}));
    }
  }
}

TEST(SessionRenewal, AMovedEndpointOfTheServiceIsRenewedThroughItsRedirect) {
  // 307 within the service's origin sends the post itself again, so its
  // refusal is the service's word on the post.
  Forgetful svc(419);
  auto client = NewClient(svc.base(), "tok-S");
  auto r = client->SubmitAction({{"title", "x"}}, formPost("dash/old.php"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "Gespeichert");
  const std::string moved = kMovedLine, post = "POST /dash/save.php HTTP/1.1";
  EXPECT_EQ(svc.lines(),
            (std::vector<std::string>{moved, post, kSessionLine, moved, post, kFlashLine}));
  EXPECT_EQ(svc.requests()[4].body, "csrf=csrf-1&title=x");
}

// A service that carries the post out and answers 303 to a page that then
// refuses (its own session check, say): the post is done, so it is neither
// renewed nor sent again, and the user learns that it went out.
TEST(SessionRenewal, APostTheServiceTookIsNotSentAgainWhenThePageAfterItRefuses) {
  const std::string post = "POST /dash/save.php HTTP/1.1", done = "GET /dash/done HTTP/1.1";
  RawServer svc([&](const RawRequest& r) {
    if (r.requestLine() == post) return rawResponse(303, "", {"Location: /dash/done"});
    if (r.requestLine() == done) {
      return rawResponse(401, R"({"ok":false,"error":"Sitzung abgelaufen"})");
    }
    if (r.requestLine() == kSessionLine) return rawResponse(200, R"({"ok":true,"csrf":"neu"})");
    return rawResponse(200, R"({"ok":true})");
  });
  const std::string told =
      "Gesendet und vom Dienst weitergeleitet, nicht erneut gesendet (ob die Aktion ausgeführt "
      "wurde, zeigt das Dashboard); die Seite danach meldet HTTP 401";
  struct Case {
    bool multipart;
    std::string message;
  } cases[] = {{false, told + ": Sitzung abgelaufen"}, {true, told}};
  auto client = NewClient(svc.base(), "tok-S");
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.multipart ? "upload" : "form post");
    Action a = formPost("dash/save.php");
    a.Multipart = c.multipart;
    auto r = client->SubmitAction({}, a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    const auto reqs = svc.requests();
    std::vector<std::string> lines;
    for (std::size_t i = seen; i < reqs.size(); ++i) lines.push_back(reqs[i].requestLine());
    seen = reqs.size();
    EXPECT_EQ(lines, (std::vector<std::string>{post, done})) << "exactly one post, no renewal";
  }
}

// Another origin's endpoint that passes the post on with 307 to a refusing
// URL of the service (also when the service's own endpoint sent it there
// first): the refusal answers what that origin chose to send, so no renewal,
// and the new CSRF value never reaches it.
TEST(SessionRenewal, ARedirectByWayOfAnotherOriginRenewsNothing) {
  const std::string refusing = "POST /dash/save.php HTTP/1.1", out = "POST /dash/out.php HTTP/1.1";
  std::string foreignHook;
  RawServer home([&](const RawRequest& r) {
    if (r.requestLine() == kSessionLine) return rawResponse(200, R"({"ok":true,"csrf":"neu"})");
    if (r.requestLine() == out) return rawResponse(307, "", {"Location: " + foreignHook});
    return rawResponse(419, R"({"ok":false,"error":"Sitzung abgelaufen"})");
  });
  const std::string target = home.base() + "/dash/save.php";
  RawServer foreign(
      [&](const RawRequest&) { return rawResponse(307, "", {"Location: " + target}); });
  foreignHook = foreign.base() + "/hook";
  struct Case {
    std::string endpoint;
    std::vector<std::string> atHome;
  } cases[] = {{foreignHook, {refusing}}, {"dash/out.php", {out, refusing}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const std::size_t homeBefore = home.requests().size();
    const std::size_t foreignBefore = foreign.requests().size();
    auto client = NewClient(home.base(), "tok-S");
    client->CSRF = "alt";
    auto r = client->SubmitAction({}, formPost(c.endpoint));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "HTTP 419: Sitzung abgelaufen");
    const auto passedOn = foreign.requests();
    ASSERT_EQ(passedOn.size(), foreignBefore + 1);
    EXPECT_EQ(passedOn.back().body, "csrf=alt");
    std::vector<std::string> atHome;
    const auto reqs = home.requests();
    for (std::size_t i = homeBefore; i < reqs.size(); ++i) atHome.push_back(reqs[i].requestLine());
    EXPECT_EQ(atHome, c.atHome);
    EXPECT_EQ(client->CSRF, "alt");
  }
}

TEST(SessionRenewal, ASecondRefusalOrOneFromElsewhereIsShown) {
  // Refused again with the new session: one renewal, and the refusal shown.
  Forgetful svc(403, true);
  auto client = NewClient(svc.base(), "tok-S");
  auto r = client->SubmitAction({}, formPost("dash/save.php"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "HTTP 403: Sitzung abgelaufen");
  const std::string post = "POST /dash/save.php HTTP/1.1";
  EXPECT_EQ(svc.lines(), (std::vector<std::string>{post, kSessionLine, post}));

  // Another origin's 403 says nothing about the service's session.
  Forgetful other(403, true);
  Forgetful home(403);
  auto client2 = NewClient(home.base(), "tok-S");
  auto elsewhere = client2->SubmitAction({}, formPost(other.base() + "/dash/save.php"));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(other.lines(), (std::vector<std::string>{post}));
  EXPECT_TRUE(home.lines().empty());
}

TEST(SessionRenewal, AnUploadIsStreamedAgainFromItsFile) {
  const auto dir = std::filesystem::temp_directory_path() / "tw-renew-upload";
  std::filesystem::create_directories(dir);
  const auto path = (dir / "clip.bin").string();
  const std::string content(300000, 'z');
  std::ofstream(path, std::ios::binary) << content;

  Forgetful svc(419);
  auto client = NewClient(svc.base(), "tok-S");
  Action a = formPost("dash/upload.php");
  a.Multipart = true;
  Field file;
  file.Name = "video";
  file.Type = "file";
  a.Fields = {file};
  auto r = client->SubmitAction({}, a, {{0, path}});
  ASSERT_TRUE(r) << r.error().message;
  const std::string post = "POST /dash/upload.php HTTP/1.1";
  EXPECT_EQ(svc.lines(), (std::vector<std::string>{post, kSessionLine, post, kFlashLine}));
  const auto reqs = svc.requests();
  EXPECT_NE(reqs[2].body.find("csrf-1"), std::string::npos);
  EXPECT_NE(reqs[2].body.find(content), std::string::npos);
  EXPECT_EQ(reqs[2].bodySize, reqs[0].bodySize + std::string("csrf-1").size())
      << "the same parts, only the CSRF value (empty at first) differs";
  std::filesystem::remove_all(dir);
}

// Renewals replace the CSRF value while other submissions read it: each
// submission ends with the service's answer, never with a torn value. (The
// suite also runs under ThreadSanitizer.)
TEST(RenewalThreads, SubmissionsWhileTheSessionIsRenewed) {
  Forgetful svc(403);
  auto client = NewClient(svc.base(), "tok-S");
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> outcomes;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        auto s = client->StartSession();
        std::lock_guard lock(mu);
        outcomes.push_back(s ? "session" : s.error().message);
      } else {
        auto r = client->SubmitAction({}, formPost("dash/save.php"));
        std::lock_guard lock(mu);
        outcomes.push_back(r ? *r : r.error().message);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(outcomes.size(), 6u);
  for (const auto& o : outcomes) {
    EXPECT_TRUE(o == "session" || o == "Gespeichert" || o == "HTTP 403: Sitzung abgelaufen") << o;
  }
  const std::string csrf = client->CSRF.get();
  EXPECT_TRUE(csrf.starts_with("csrf-")) << csrf;
}

// A service that gives every session a cookie and a CSRF value of its own and
// takes a post only with the two of one session.
class PairedSessions {
 public:
  PairedSessions() : server_([this](const RawRequest& r) { return answer(r); }) {}
  std::string base() const { return server_.base(); }

 private:
  std::string answer(const RawRequest& r) {
    std::lock_guard lock(mu_);
    if (r.requestLine() == kSessionLine) {
      const std::string id = std::to_string(csrfOf_.size() + 1);
      csrfOf_["sid=" + id] = "csrf-" + id;
      return rawResponse(200, R"({"ok":true,"csrf":"csrf-)" + id + R"("})",
                         {"Set-Cookie: sid=" + id + "; Path=/"});
    }
    if (r.requestLine() == kFlashLine) {
      return rawResponse(200, R"({"ok":true,"flash":{"message":"Gespeichert"}})");
    }
    auto pair = csrfOf_.find(r.header("Cookie").value_or(""));
    if (pair == csrfOf_.end() || r.body != "csrf=" + pair->second) {
      return rawResponse(400, R"({"ok":false,"error":"Cookie und CSRF-Wert passen nicht"})");
    }
    return rawResponse(200, "ok");
  }

  std::mutex mu_;
  std::map<std::string, std::string> csrfOf_;
  RawServer server_;
};

// Two renewals side by side, the first held between its reply's arrival (its
// cookie stored) and its CSRF value, as a busy machine may hold it: the
// client ends with the cookie and the CSRF value of one session.
TEST(RenewalThreads, RenewalsSideBySideLeaveTheCookieAndCSRFOfOneSession) {
  PairedSessions svc;
  auto client = NewClient(svc.base(), "tok-S");
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, secondDone = false;
  int exchanges = 0;
  // Told on the requesting thread once a reply is in, before it is decoded.
  client->SetReachabilityListener([&](bool) {
    std::unique_lock lock(mu);
    if (++exchanges != 1) return;
    held = true;
    cv.notify_all();
    // Until the second renewal is done; a client that lets it wait for this
    // one gets here only after this bound.
    cv.wait_for(lock, 2s, [&] { return secondDone; });
  });
  Result<Session> first, second;
  std::thread a([&] { first = client->StartSession(); });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return held; }));
  }
  std::thread b([&] {
    second = client->StartSession();
    std::lock_guard lock(mu);
    secondDone = true;
    cv.notify_all();
  });
  a.join();
  b.join();
  client->SetReachabilityListener({});
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;

  auto r = client->SubmitAction({}, formPost("dash/save.php"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "Gespeichert");
}

// A service that never accepts the connection: the connect phase gives up
// after its own 10 s, long before the 75 s of the whole exchange.
TEST(ClientLimits, AConnectThatHangsFailsAfterTenSeconds) {
  test::NeverAccepting blackhole;
  auto client = NewClient(blackhole.base(), "tok-S");
  const auto start = std::chrono::steady_clock::now();
  auto r = client->Section("overview");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(": Zeitüberschreitung"), std::string::npos) << r.error().message;
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 40s) << "bound by the connect limit, not by the exchange's 75 s";
}

TEST(ClientReachability, EveryExchangeTellsWhetherTheServiceAnswered) {
  RawServer svc([](const RawRequest&) { return rawResponse(500, "kaputt"); });
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closedPort());
  std::mutex mu;
  std::vector<bool> told;
  for (const auto& [base, reached] : {std::pair{svc.base(), true}, std::pair{closed, false}}) {
    SCOPED_TRACE(base);
    auto client = NewClient(base, "tok-S");
    client->SetReachabilityListener([&](bool ok) {
      std::lock_guard lock(mu);
      told.push_back(ok);
    });
    EXPECT_FALSE(client->Section("overview"));
    std::lock_guard lock(mu);
    EXPECT_EQ(told, std::vector<bool>{reached});
    told.clear();
  }
}

}  // namespace
}  // namespace tw::core
