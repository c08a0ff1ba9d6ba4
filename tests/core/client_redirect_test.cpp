// Redirects as the client follows them itself (method and body per status,
// where the token may go, cookies on the way, the hop limit, other schemes),
// and one Client used from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/client.h"
#include "support/client_from_env.h"
#include "support/loopback.h"

namespace tw::core {
namespace {

using test::HttpServer;

constexpr const char* kToken = "tok-REDIRECT-99";

// /go?code=N&to=URL answers N with that Location (and a cookie when asked);
// /land tells what arrived; /chain/N redirects N times before answering.
class Redirects : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server.server();
    auto go = [](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("cookie")) res.set_header("Set-Cookie", req.get_param_value("cookie"));
      res.status = std::stoi(req.get_param_value("code"));
      res.set_header("Location", req.get_param_value("to"));
      res.set_content("moving", "text/plain");
    };
    auto land = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + "|" + req.body + "|" + req.get_header_value("Content-Type") +
                          "|" + req.get_header_value("Authorization") + "|" +
                          req.get_header_value("Cookie"),
                      "text/plain");
    };
    s.Get("/go", go);
    s.Post("/go", go);
    s.Get("/land", land);
    s.Post("/land", land);
    s.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("end", "text/plain");
        return;
      }
      res.status = 302;
      res.set_header("Location", "/chain/" + std::to_string(n - 1));
    });
    auto loop = [](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", "/loop");
    };
    s.Get("/loop", loop);
    s.Post("/loop", loop);
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      if (res.status != 304) res.set_content(R"({"error":"am Ziel"})", "application/json");
    });
    server.start();
    other.server().Get("/land", land);
    other.start();
  }

  std::string at(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(server.port()) + path;
  }

  HttpServer server;
  HttpServer other;  // the same host, another port: possibly another program
};

TEST_F(Redirects, MethodAndBodyPerStatus) {
  struct Case {
    int code;
    std::string landed;  // method|body|content type|authorization|cookie
  } cases[] = {
      {301, "GET|||Bearer tok-REDIRECT-99|"},
      {302, "GET|||Bearer tok-REDIRECT-99|"},
      {303, "GET|||Bearer tok-REDIRECT-99|"},
      {307, "POST|a=1&b=x+y|application/x-www-form-urlencoded|Bearer tok-REDIRECT-99|"},
      {308, "POST|a=1&b=x+y|application/x-www-form-urlencoded|Bearer tok-REDIRECT-99|"},
  };
  auto client = NewClient(at("127.0.0.1", ""), kToken);
  const FormValues form{{"a", "1"}, {"b", "x y"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto reply =
        client->Request("POST", "go?code=" + std::to_string(c.code) + "&to=land", &form, true);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, c.landed);
  }
}

// The token follows to the same host and its subdomains only, on the same
// scheme and port; once dropped it stays dropped. Cookies set on the way
// reach the next hop.
TEST_F(Redirects, WhereTheTokenGoes) {
  struct Case {
    const char* name;
    std::string to;
    std::string authorization;
  } cases[] = {
      {"same host", at("localhost", "/land"), "Bearer tok-REDIRECT-99"},
      {"subdomain", at("api.localhost", "/land"), "Bearer tok-REDIRECT-99"},
      {"other host", at("127.0.0.1", "/land"), ""},
      {"other host, then back",
       at("127.0.0.1", "/go?code=302&to=" + queryEscape(at("localhost", "/land"))), ""},
      {"relative", "../land", "Bearer tok-REDIRECT-99"},
      {"same host, other port", "http://localhost:" + std::to_string(other.port()) + "/land", ""},
      {"subdomain, other port", "http://api.localhost:" + std::to_string(other.port()) + "/land",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient(at("localhost", ""), kToken);
    auto reply = client->Request("GET", "go?code=302&to=" + queryEscape(c.to), nullptr, true);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, "GET|||" + c.authorization + "|");
  }
  auto client = NewClient(at("127.0.0.1", ""), "");
  auto reply = client->Request("GET", "go?code=303&cookie=hop%3D1&to=land", nullptr, true);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "GET||||hop=1");
}

TEST_F(Redirects, LimitsAndEnds) {
  auto client = NewClient(at("127.0.0.1", ""), kToken);
  EXPECT_EQ(client->Request("GET", "chain/10", nullptr, true).value_or("?"), "end");

  auto tooMany = client->Request("GET", "chain/11", nullptr, true);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message, "Get \"" + at("127.0.0.1", "/chain/0") +
                                         "\": Zu viele Weiterleitungen: nach 10 abgebrochen");

  const FormValues form{{"a", "1"}};
  auto loop = client->Request("POST", "loop", &form, true);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message, "Post \"" + at("127.0.0.1", "/loop") +
                                      "\": Zu viele Weiterleitungen: nach 10 abgebrochen");

  auto ftp = client->Request("GET", "go?code=302&to=ftp%3A%2F%2F127.0.0.1%2Ff", nullptr, true);
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message, "Get \"ftp://127.0.0.1/f\": unsupported protocol scheme \"ftp\"");

  auto file = client->Request("GET", "go?code=301&to=file%3A%2F%2F%2Fetc%2Fpasswd", nullptr, true);
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().message.find("unsupported protocol scheme \"file\""), std::string::npos);

  auto notFound = client->Request("GET", "go?code=302&to=%2Fstatus%2F404", nullptr, true);
  ASSERT_FALSE(notFound);
  EXPECT_EQ(notFound.error().message, "HTTP 404: am Ziel");

  auto notModified = client->Request("GET", "go?code=302&to=%2Fstatus%2F304", nullptr, true);
  ASSERT_TRUE(notModified) << notModified.error().message;
  EXPECT_EQ(*notModified, "");
}

// One client, eight threads: every request gets its own answer, and cookies
// set by any thread land in the one store.
TEST(ClientThreads, ConcurrentRequestsShareOneStore) {
  // The raw server keeps connections open, so pooled connections are reused
  // while other threads run; every piece of it is visible to the sanitizers.
  test::RawServer server([](const test::RawRequest& r) {
    const std::string line = r.requestLine();
    if (line.starts_with("POST /set?t=")) {
      std::string t = line.substr(12, line.find(' ', 12) - 12);
      return test::rawResponse(200, r.body, {"Set-Cookie: t" + t + "=" + t}, false);
    }
    return test::rawResponse(200, r.header("Cookie").value_or(""), {}, false);
  });
  auto client = NewClient(server.base(), kToken);

  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const FormValues form{{"thread", std::to_string(t)}, {"round", std::to_string(i)}};
        auto echo = client->Request("POST", "set?t=" + std::to_string(t), &form, true);
        if (!echo || *echo != "round=" + std::to_string(i) + "&thread=" + std::to_string(t))
          ++wrong;
        auto cookies = client->Request("GET", "cookies", nullptr, true);
        const std::string mine = "t" + std::to_string(t) + "=" + std::to_string(t);
        if (!cookies || cookies->find(mine) == std::string::npos) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  auto all = client->Request("GET", "cookies", nullptr, false);
  ASSERT_TRUE(all);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_NE(all->find("t" + std::to_string(t) + "=" + std::to_string(t)), std::string::npos)
        << *all;
  }
}

// Eight threads make 2,000 requests while a ninth renews the session cookie
// again and again. Every request carries a cookie at least as new as the
// last renewal that had come back before it was sent: no exchange that ran
// beside a renewal brings the old session back, and none loses the cookie.
TEST(ClientThreads, RenewedCookieReachesEveryLaterRequest) {
  std::atomic<int> issued{0};
  test::RawServer server([&](const test::RawRequest& r) {
    if (r.requestLine().starts_with("POST /renew ")) {
      const std::string g = std::to_string(++issued);
      return test::rawResponse(200, g, {"Set-Cookie: session=" + g + "; Path=/; HttpOnly"}, false);
    }
    return test::rawResponse(200, r.header("Cookie").value_or(""), {}, false);
  });
  auto client = NewClient(server.base(), kToken);
  ASSERT_TRUE(client->Request("POST", "renew", nullptr, true));

  constexpr int kThreads = 8;
  constexpr int kRequestsEach = 250;
  std::atomic<int> renewedBack{1};  // the newest renewal whose reply came back
  std::atomic<bool> done{false};
  std::thread renewer([&] {
    while (!done) {
      auto g = client->Request("POST", "renew", nullptr, true);
      if (g) renewedBack = std::stoi(*g);
    }
  });
  std::atomic<int> stale{0}, missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Start beside the renewals, not before the first of them.
      while (renewedBack.load() < 2) std::this_thread::yield();
      for (int i = 0; i < kRequestsEach; ++i) {
        const int atLeast = renewedBack.load();
        auto echo = client->Request("GET", "cookies", nullptr, true);
        if (!echo || !echo->starts_with("session=")) {
          ++missing;
          continue;
        }
        if (std::stoi(echo->substr(8)) < atLeast) ++stale;
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  renewer.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(stale.load(), 0);
  auto last = client->Request("GET", "cookies", nullptr, true);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "session=" + std::to_string(issued.load()));
}

}  // namespace
}  // namespace tw::core
