// The request core against real loopback servers: URLs, the exact headers and
// bodies on the wire, status and body handling, transport failures, the
// reply cap, proxies and TLS verification.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/client.h"
#include "support/client_from_env.h"
#include "support/loopback.h"

namespace tw::core {
namespace {

using test::HttpServer;
using test::kHang;
using test::RawRequest;
using test::rawResponse;
using test::RawServer;

constexpr const char* kToken = "tok-SECRET-1234";

TEST(ClientURL, BaseAndAbs) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"http://h/", "api/desktop-v2.php", "http://h/api/desktop-v2.php"},
      {"http://h//", "api/desktop-v2.php", "http://h/api/desktop-v2.php"},
      {"http://h/sub", "///x?y=1", "http://h/sub/x?y=1"},
      {"http://h", "", "http://h/"},
      {"http://h", "https://other/e", "https://other/e"},
      {"http://h", "http://other", "http://other"},
      {"http://h", "HTTPS://other/e", "http://h/HTTPS://other/e"},
      {"http://h", "ftp://other/e", "http://h/ftp://other/e"},
  };
  for (const auto& c : cases) {
    auto client = NewClient(c.base, "");
    EXPECT_EQ(client->Abs(c.path), c.want) << c.base << " + " << c.path;
  }
  auto client = NewClient("http://h///", "t");
  EXPECT_EQ(client->Base, "http://h");
  EXPECT_EQ(client->Token, "t");
  EXPECT_EQ(client->CSRF, "");
}

TEST(ClientURL, QueryEscape) {
  EXPECT_EQ(queryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(queryEscape("a b&c=d/e?f#g"), "a+b%26c%3Dd%2Fe%3Ff%23g");
  EXPECT_EQ(queryEscape("ä+%\n"), "%C3%A4%2B%25%0A");
  EXPECT_EQ(queryEscape(std::string("\0\xff", 2)), "%00%FF");
}

TEST(ClientErrors, PublicAPIError) {
  const std::string html = "\n\t  <html>" + std::string(400, 'x') + "</html>  \n";
  // A proxy's error page as it arrives, line breaks included.
  const std::string proxyPage =
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
      "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>proxy</center>\r\n"
      "</body>\r\n</html>\r\n";
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"error":"Kaputt","message":"m"})", "Kaputt"},
      {R"({"error":"","message":"Nicht erlaubt"})", "Nicht erlaubt"},
      {R"({"error":null,"message":"m","other":1})", "m"},
      {R"({"error":"","message":""})", R"({"error":"","message":""})"},
      {R"(  {"error":5,"message":"m"} )", R"({"error":5,"message":"m"})"},
      {R"(["error"])", R"(["error"])"},
      {"", ""},
      {"   ", ""},
      // HTML: the title, else the text between the tags, white space collapsed.
      {proxyPage, "502 Bad Gateway"},
      {html, std::string(300, 'x')},
      {"<!DOCTYPE html><HTML><Head><TITLE>\n  Wartung &amp; Pflege\n</TITLE></head></html>",
       "Wartung & Pflege"},
      {"<html><head><title> </title><style>p{color:red}</style>"
       "<script>var a = '<b>';</script></head><body><!-- intern -->\n"
       "<h1>Zu gro&szlig;</h1><p>Die Anfrage&nbsp;ist\t zu gro&#223; &lt;413&gt;.</p>"
       "</body></html>",
       "Zu gro&szlig; Die Anfrage ist zu groß <413>."},
      {"<body><p>Fehler", "Fehler"},
      // Not a page: an angle bracket alone changes nothing.
      {"<3 danke", "<3 danke"},
      {"a <b> c", "a <b> c"},
  };
  for (const auto& c : cases) EXPECT_EQ(publicAPIError(c.body), c.want) << c.body;
}

// An error page is read as HTML only at its start, in one pass: a title of
// two million "&" (each a search for ";" to the end of the page) or a page of
// unclosed scripts took minutes before. The deadline only bounds a failure.
TEST(ClientErrors, AHugeErrorPageIsReadAtItsStartOnly) {
  const std::string amps(2'000'000, '&');
  std::string scripts = "<html><body><p>Fehler</p>";
  for (int i = 0; i < 250'000; ++i) scripts += "<script>";
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"<html><head><title>" + amps + "</title></head></html>", std::string(300, '&')},
      {"<html><head><title>" + amps, std::string(300, '&')},
      {scripts, "Fehler"},
      // The title near the start still counts, whatever follows it.
      {"<html><head><title>Wartung &amp; Pflege</title></head><body>" + amps + "</body></html>",
       "Wartung & Pflege"},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) EXPECT_EQ(publicAPIError(c.body), c.want) << c.body.substr(0, 40);
  // A page that echoes the token a hundred thousand times (found by the
  // fuzzer): each replaced in place moved the rest of the page.
  std::string echoes;
  for (int i = 0; i < 100'000; ++i) echoes += std::string(kToken) + " ";
  std::string want;
  while (want.size() < 300) want += "*** ";
  want.resize(300);
  EXPECT_EQ(publicAPIError(echoes, kToken), want);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// What reaches the server, byte for byte, for each shape of request.
TEST(ClientRequest, ExactBytes) {
  RawServer server([](const RawRequest&) { return rawResponse(200, "ok"); });
  struct Case {
    const char* name;
    const char* method;
    std::optional<FormValues> form;
    const char* token;
    bool withToken;
    std::string requestLine;
    std::vector<std::string> headers;  // beside Host and Accept-Encoding
    std::string body;
  } cases[] = {
      {"get with token",
       "GET",
       std::nullopt,
       kToken,
       true,
       "GET /api/desktop-v2.php?action=session HTTP/1.1",
       {"User-Agent: Tidewhistle-Desktop/0.1.2-alpha",
        std::string("Authorization: Bearer ") + kToken},
       ""},
      {"flag without token",
       "GET",
       std::nullopt,
       "",
       true,
       "GET /api/desktop-v2.php?action=session HTTP/1.1",
       {"User-Agent: Tidewhistle-Desktop/0.1.2-alpha"},
       ""},
      {"token without flag",
       "POST",
       FormValues{{"b", "x y"}, {"a", "&=/ä"}},
       kToken,
       false,
       "POST /api/desktop-v2.php?action=session HTTP/1.1",
       {"Content-Type: application/x-www-form-urlencoded",
        "User-Agent: Tidewhistle-Desktop/0.1.2-alpha", "Content-Length: 23"},
       "a=%26%3D%2F%C3%A4&b=x+y"},
      {"empty form",
       "POST",
       FormValues{},
       "",
       false,
       "POST /api/desktop-v2.php?action=session HTTP/1.1",
       {"Content-Type: application/x-www-form-urlencoded",
        "User-Agent: Tidewhistle-Desktop/0.1.2-alpha", "Content-Length: 0"},
       ""},
      {"post without form",
       "POST",
       std::nullopt,
       "",
       false,
       "POST /api/desktop-v2.php?action=session HTTP/1.1",
       {"User-Agent: Tidewhistle-Desktop/0.1.2-alpha", "Content-Length: 0"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient(server.base() + "/", c.token);
    std::size_t before = server.requests().size();
    auto reply = client->Request(c.method, "/api/desktop-v2.php?action=session",
                                 c.form ? &*c.form : nullptr, c.withToken);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, "ok");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const RawRequest& r = reqs.back();
    EXPECT_EQ(r.requestLine(), c.requestLine);
    std::vector<std::string> got;
    for (const auto& [name, value] : r.headers()) {
      if (name == "Host") {
        EXPECT_EQ(value, "127.0.0.1:" + std::to_string(server.port()));
      } else if (name == "Accept-Encoding") {
        EXPECT_NE(value.find("gzip"), std::string::npos);
      } else {
        got.push_back(name + ": " + value);
      }
    }
    auto want = c.headers;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.body, c.body);
  }
}

// Statuses and bodies: what request returns for each reply.
TEST(ClientRequest, Replies) {
  const std::string html =
      "  \n<!DOCTYPE html><html><body>" + std::string(500, 'y') + "</body></html>\n";
  const std::string big(9u << 20, 'b');
  struct Case {
    std::string path;
    std::string response;
    bool ok;
    std::string want;  // the body, or the error text
  } cases[] = {
      {"/forbidden", rawResponse(403, R"({"error":"","message":"Kein Zugriff"})"), false,
       "HTTP 403: Kein Zugriff"},
      {"/error", rawResponse(500, html), false, "HTTP 500: " + std::string(300, 'y')},
      {"/missing", rawResponse(404, ""), false, "HTTP 404: "},
      {"/teapot", rawResponse(418, R"({"error":"Tee"})"), false, "HTTP 418: Tee"},
      {"/nocontent", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", true, ""},
      {"/notmodified", "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n", true, ""},
      {"/empty", rawResponse(200, ""), true, ""},
      {"/big", rawResponse(200, big), true, big.substr(0, 8u << 20)},
      {"/exact", rawResponse(200, big.substr(0, 8u << 20)), true, big.substr(0, 8u << 20)},
      // A redirect status without a Location is an answer like any other.
      {"/nolocation", rawResponse(302, "moved?"), true, "moved?"},
  };
  RawServer server([&](const RawRequest& r) {
    for (const auto& c : cases) {
      if (r.requestLine() == "GET " + c.path + " HTTP/1.1") return c.response;
    }
    return rawResponse(599, "unexpected");
  });
  auto client = NewClient(server.base(), kToken);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = client->Request("GET", c.path, nullptr, true);
    ASSERT_EQ(reply.has_value(), c.ok) << (reply ? "" : reply.error().message);
    if (c.ok) {
      EXPECT_EQ(reply->size(), c.want.size());
      EXPECT_TRUE(*reply == c.want);
    } else {
      EXPECT_EQ(reply.error().message, c.want);
    }
  }
}

// A reply cut off mid-body did not arrive, whatever its status line said.
TEST(ClientRequest, ACutReplyIsAnError) {
  RawServer server([](const RawRequest&) {
    return std::string(
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n0123456789");
  });
  auto client = NewClient(server.base(), kToken);
  auto reply = client->Request("GET", "cut", nullptr, true);
  ASSERT_FALSE(reply) << *reply;
  const std::string prefix = "Get \"" + server.base() + "/cut\": ";
  EXPECT_EQ(reply.error().message.rfind(prefix, 0), 0u) << reply.error().message;
  EXPECT_GT(reply.error().message.size(), prefix.size());
}

// Requests one after another share one kept-alive connection.
TEST(ClientRequest, ReusesConnections) {
  RawServer server([](const RawRequest&) { return rawResponse(200, "ok", {}, false); });
  auto client = NewClient(server.base(), "");
  const FormValues form{{"a", "b"}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(
        client->Request(i % 2 ? "POST" : "GET", "x", i % 2 ? &form : nullptr, false).value_or("?"),
        "ok");
  }
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(server.connections(), 1);
}

// The service's error text never carries the token into the window, not even
// a part of it at the 300-byte cut of a page that echoes the header.
TEST(ClientErrors, TokenNeverInErrorText) {
  const std::string token =
      "4f1c9a0be27d35c8a6e0f94b1d2c7e38a5b06f9d4c1e82a7b3f05d6c9e4a1b27";  // 64 digits
  const std::string pad(250, '.');
  struct Case {
    std::string path;
    std::function<std::string(const std::string&)> body;  // from the Authorization header
    std::string want;
  } cases[] = {
      {"/json", [](const std::string& a) { return R"({"error":"Token )" + a + R"( ungültig"})"; },
       "HTTP 401: Token Bearer *** ungültig"},
      {"/text", [&](const std::string& a) { return pad + a + std::string(100, '.'); },
       "HTTP 401: " + (pad + "Bearer ***" + std::string(100, '.')).substr(0, 300)},
      {"/html",
       [](const std::string& a) { return "<html><body><p>Ihr Kopf: " + a + "</p></body></html>"; },
       "HTTP 401: Ihr Kopf: Bearer ***"},
  };
  RawServer server([&](const RawRequest& r) {
    for (const auto& c : cases) {
      if (r.requestLine() == "GET " + c.path + " HTTP/1.1") {
        return rawResponse(401, c.body(r.header("Authorization").value_or("")));
      }
    }
    return rawResponse(599, "unexpected");
  });
  auto client = NewClient(server.base(), token);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = client->Request("GET", c.path, nullptr, true);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, c.want);
    EXPECT_EQ(reply.error().message.find(token.substr(0, 8)), std::string::npos);
  }
}

// Failures before any reply: the method word, the URL in quotes and the
// cause in German for the faults a user meets (libcurl's English only for
// the rare rest).
TEST(ClientErrors, TransportFailures) {
  RawServer silent([](const RawRequest&) { return kHang; });
  RawServer brokenOff([](const RawRequest&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nabc");
  });
  RawServer refusingProxy([](const RawRequest&) { return rawResponse(403, "nein"); });
  NetworkEnvironment viaProxy;
  viaProxy.httpsProxy = refusingProxy.base();
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::closedPort());
  test::AnswersAtOnce plain("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
  const std::string plainAsTLS = "https://127.0.0.1:" + std::to_string(plain.port());
  struct Case {
    std::string base;
    const char* method;
    std::string want;
    NetworkEnvironment env = {};
    // Short where the fault is the wait; TLS needs the time to load the
    // system's roots (slow under the sanitizers).
    std::chrono::milliseconds timeout = std::chrono::milliseconds(300);
  } cases[] = {
      {refused, "GET",
       "Get \"" + refused + "/x\": Verbindung abgelehnt oder Server nicht erreichbar"},
      {refused, "POST",
       "Post \"" + refused + "/x\": Verbindung abgelehnt oder Server nicht erreichbar"},
      {"http://tidewhistle-test.invalid", "GET",
       "Get \"http://tidewhistle-test.invalid/x\": Server nicht gefunden (Name nicht auflösbar)"},
      {"https://service.tidewhistle-test.invalid", "POST",
       "Post \"https://service.tidewhistle-test.invalid/x\": Proxy hat die Verbindung abgelehnt "
       "(HTTP 403)",
       viaProxy},
      {silent.base(), "GET",
       "Get \"" + silent.base() + "/x\": Zeitüberschreitung: keine Antwort vom Server"},
      {brokenOff.base(), "GET",
       "Get \"" + brokenOff.base() + "/x\": Verbindung abgebrochen: Antwort unvollständig"},
      {plainAsTLS,
       "GET",
       "Get \"" + plainAsTLS + "/x\": TLS-Verbindung fehlgeschlagen",
       {},
       std::chrono::seconds(30)},
      {"ftp://127.0.0.1", "GET", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"127.0.0.1", "POST", "Post \"127.0.0.1/x\": unsupported protocol scheme \"\""},
      {"http://user:pa55@127.0.0.1:" + std::to_string(test::closedPort()), "GET",
       "Get \"http://user:***@127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto client = NewClient(c.base, kToken, c.env);
    client->SetTimeoutForTesting(c.timeout);
    FormValues form{{"a", "b"}};
    auto reply = client->Request(c.method, "x", &form, true);
    ASSERT_FALSE(reply);
    const std::string& msg = reply.error().message;
    if (c.want.ends_with(':')) {
      EXPECT_EQ(msg.rfind(c.want, 0), 0u) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    EXPECT_EQ(msg.find(kToken), std::string::npos) << msg;
    EXPECT_EQ(msg.find("pa55"), std::string::npos) << msg;
  }
}

// The time-out covers name resolution only with a resolver that can be
// abandoned; libcurl must be built with one.
TEST(ClientErrors, ResolverHonoursTimeout) {
  curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  EXPECT_NE(info->features & CURL_VERSION_ASYNCHDNS, 0);
}

// Each client has its own cookie store, shared by all its requests.
TEST(ClientCookies, PerClient) {
  HttpServer server;
  server.server().Get("/login", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Set-Cookie", "sid=" + req.get_param_value("who") + "; Path=/; HttpOnly");
    res.set_content("in", "text/plain");
  });
  server.server().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Cookie"), "text/plain");
  });
  server.start();
  auto a = NewClient(server.base(), "");
  auto b = NewClient(server.base(), "");
  ASSERT_TRUE(a->Request("GET", "login?who=alice", nullptr, false));
  EXPECT_EQ(a->Request("GET", "echo", nullptr, false).value_or("?"), "sid=alice");
  EXPECT_EQ(b->Request("GET", "echo", nullptr, false).value_or("?"), "");
  ASSERT_TRUE(b->Request("GET", "login?who=bob", nullptr, false));
  EXPECT_EQ(b->Request("GET", "echo", nullptr, false).value_or("?"), "sid=bob");
  EXPECT_EQ(a->Request("GET", "echo", nullptr, false).value_or("?"), "sid=alice");
  // A new client (a reconnection) starts without cookies.
  auto c = NewClient(server.base(), "");
  EXPECT_EQ(c->Request("GET", "echo", nullptr, false).value_or("?"), "");
}

// HTTP_PROXY (upper case too) carries requests to the outside; loopback
// addresses always go direct.
TEST(ClientProxy, FromEnvironment) {
  RawServer proxy([](const RawRequest&) { return rawResponse(200, "via proxy"); });
  RawServer direct([](const RawRequest&) { return rawResponse(200, "direct"); });
  ::unsetenv("http_proxy");
  ::setenv("HTTP_PROXY", proxy.base().c_str(), 1);
  auto outside = NewClient("http://service.tidewhistle-test.invalid", kToken);
  auto viaProxy = outside->Request("GET", "api?x=1", nullptr, true);
  auto local = NewClient(direct.base(), "");
  auto viaLoopback = local->Request("GET", "api", nullptr, false);
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(viaProxy) << viaProxy.error().message;
  EXPECT_EQ(*viaProxy, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].requestLine(),
            "GET http://service.tidewhistle-test.invalid/api?x=1 HTTP/1.1");
  ASSERT_TRUE(viaLoopback) << viaLoopback.error().message;
  EXPECT_EQ(*viaLoopback, "direct");
}

// The proxy variables as libcurl reads them (plus HTTP_PROXY in upper case),
// taken once: an empty variable counts as unset, lower case comes first.
TEST(ClientProxy, EnvironmentIsReadAsLibcurlReadsIt) {
  const char* names[] = {"http_proxy",    "HTTP_PROXY",  "https_proxy", "HTTPS_PROXY",
                         "all_proxy",     "ALL_PROXY",   "no_proxy",    "NO_PROXY",
                         "SSL_CERT_FILE", "SSL_CERT_DIR"};
  struct Case {
    std::vector<std::pair<const char*, const char*>> set;
    NetworkEnvironment want;
  } cases[] = {
      {{}, {}},
      {{{"http_proxy", "h"}, {"HTTP_PROXY", "H"}, {"https_proxy", "s"}, {"HTTPS_PROXY", "S"}},
       {"h", "s", "", "", ""}},
      {{{"http_proxy", ""}, {"HTTP_PROXY", "H"}, {"HTTPS_PROXY", "S"}}, {"H", "S", "", "", ""}},
      {{{"https_proxy", ""}, {"all_proxy", "a"}, {"ALL_PROXY", "A"}}, {"a", "a", "", "", ""}},
      {{{"ALL_PROXY", "A"}, {"NO_PROXY", "x.example"}}, {"A", "A", "x.example", "", ""}},
      {{{"no_proxy", "n"}, {"NO_PROXY", "N"}, {"SSL_CERT_FILE", "f"}, {"SSL_CERT_DIR", "d"}},
       {"", "", "n", "f", "d"}},
  };
  for (const auto& c : cases) {
    for (const char* name : names) ::unsetenv(name);
    for (const auto& [name, value] : c.set) ::setenv(name, value, 1);
    const NetworkEnvironment got = ReadNetworkEnvironment();
    for (const char* name : names) ::unsetenv(name);
    std::string trace;
    for (const auto& [name, value] : c.set) trace += std::string(name) + "=" + value + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(got.httpProxy, c.want.httpProxy);
    EXPECT_EQ(got.httpsProxy, c.want.httpsProxy);
    EXPECT_EQ(got.noProxy, c.want.noProxy);
    EXPECT_EQ(got.caFile, c.want.caFile);
    EXPECT_EQ(got.caPath, c.want.caPath);
  }
}

// A client uses the proxies and roots it was made with, whatever the
// environment says when a request is sent: the program reads the environment
// once, before GTK starts changing it.
TEST(ClientProxy, UsesTheEnvironmentItWasGiven) {
  RawServer given([](const RawRequest&) { return rawResponse(200, "given"); });
  RawServer fromEnv([](const RawRequest&) { return rawResponse(200, "environment"); });
  NetworkEnvironment env;
  env.httpProxy = given.base();
  auto client = NewClient("http://service.tidewhistle-test.invalid", kToken, env);
  NetworkEnvironment direct = env;
  direct.noProxy = "tidewhistle-test.invalid";
  auto bypassing = NewClient("http://service.tidewhistle-test.invalid", kToken, direct);
  bypassing->SetTimeoutForTesting(std::chrono::seconds(5));
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy"}) {
    ::setenv(name, fromEnv.base().c_str(), 1);
  }
  ::setenv("no_proxy", "*", 1);
  auto viaGiven = client->Request("GET", "api", nullptr, true);
  auto notViaProxy = bypassing->Request("GET", "api", nullptr, true);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "no_proxy"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(viaGiven) << viaGiven.error().message;
  EXPECT_EQ(*viaGiven, "given");
  // Its own no-proxy list sends it direct, to a name that does not resolve.
  EXPECT_FALSE(notViaProxy);
  EXPECT_EQ(given.requests().size(), 1u);
  EXPECT_TRUE(fromEnv.requests().empty());
}

// A certificate the system does not trust is refused; the same server is
// fine once verification is switched off, so the refusal is about trust.
struct SelfSigned {
  std::filesystem::path dir, cert, key;
  SelfSigned() {
    dir = std::filesystem::temp_directory_path() /
          ("tw-tls-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    std::filesystem::create_directories(dir);
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    X509* x = X509_new();
    // Version 3: extensions on an older version make the certificate invalid.
    X509_set_version(x, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  ~SelfSigned() { std::filesystem::remove_all(dir); }
};

TEST(ClientTLS, SelfSignedRefused) {
  SelfSigned tls;
  HttpServer server(std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str()));
  server.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  server.start();
  const std::string base = server.base("localhost");

  auto client = NewClient(base, kToken);
  auto reply = client->Request("GET", "x", nullptr, true);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message.rfind("Get \"" + base + "/x\": ", 0), 0u)
      << reply.error().message;
  EXPECT_EQ(reply.error().message,
            "Get \"" + base + "/x\": Zertifikat des Servers nicht vertrauenswürdig");

  CURL* raw = curl_easy_init();
  std::string body;
  curl_easy_setopt(raw, CURLOPT_URL, (base + "/x").c_str());
  curl_easy_setopt(raw, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(raw, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(
      raw, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(raw, CURLOPT_WRITEDATA, &body);
  EXPECT_EQ(curl_easy_perform(raw), CURLE_OK);
  curl_easy_cleanup(raw);
  EXPECT_EQ(body, "secret");
}

// A private certificate authority (a company's TLS-inspecting proxy, a
// self-hosted service) is trusted through OpenSSL's own variables; anything
// else is still refused.
TEST(ClientTLS, TrustedRootsFromOpenSSLVariables) {
  SelfSigned tls;
  SelfSigned stranger;
  HttpServer server(std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str()));
  server.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("vertraut", "text/plain");
  });
  server.start();
  // A directory in OpenSSL's layout: the certificate under its subject hash.
  const std::filesystem::path hashed = tls.dir / "certs";
  std::filesystem::create_directories(hashed);
  {
    FILE* f = std::fopen(tls.cert.c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(x, nullptr);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(x));
    X509_free(x);
    std::filesystem::copy_file(tls.cert, hashed / name);
  }
  struct Case {
    const char* name;
    std::string file, dir;
    bool trusted;
  } cases[] = {
      {"neither", "", "", false},
      {"SSL_CERT_FILE", tls.cert.string(), "", true},
      {"SSL_CERT_DIR", "", hashed.string(), true},
      {"another authority", stranger.cert.string(), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    if (!c.file.empty()) ::setenv("SSL_CERT_FILE", c.file.c_str(), 1);
    if (!c.dir.empty()) ::setenv("SSL_CERT_DIR", c.dir.c_str(), 1);
    auto client = NewClient(server.base("localhost"), kToken);
    auto reply = client->Request("GET", "x", nullptr, true);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    if (c.trusted) {
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(*reply, "vertraut");
    } else {
      ASSERT_FALSE(reply);
      EXPECT_NE(reply.error().message.find("Zertifikat des Servers nicht vertrauenswürdig"),
                std::string::npos)
          << reply.error().message;
    }
  }
}

// The trusted roots a client was made with count, not SSL_CERT_FILE at the
// time of the request.
TEST(ClientTLS, TrustedRootsAreTheOnesItWasGiven) {
  SelfSigned tls;
  SelfSigned stranger;
  HttpServer server(std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str()));
  server.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("vertraut", "text/plain");
  });
  server.start();
  NetworkEnvironment trusting;
  trusting.caFile = tls.cert.string();
  auto client = NewClient(server.base("localhost"), kToken, trusting);
  auto without = NewClient(server.base("localhost"), kToken, NetworkEnvironment{});
  ::setenv("SSL_CERT_FILE", stranger.cert.c_str(), 1);
  auto trusted = client->Request("GET", "x", nullptr, true);
  ::setenv("SSL_CERT_FILE", tls.cert.c_str(), 1);
  auto refused = without->Request("GET", "x", nullptr, true);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(*trusted, "vertraut");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("Zertifikat des Servers nicht vertrauenswürdig"),
            std::string::npos)
      << refused.error().message;
}

// With the test's certificate trusted, TLS works, and a redirect keeps the
// token only while it stays on TLS; a redirect down to plain HTTP is refused
// before anything, cookies included, is sent in clear.
TEST(ClientTLS, TokenNeverLeavesTLS) {
  SelfSigned tls;
  RawServer plain([](const RawRequest& r) {
    return rawResponse(
        200, r.header("Authorization").value_or("") + "|" + r.header("Cookie").value_or(""));
  });
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Authorization"), "text/plain");
  };
  HttpServer secure(std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str()));
  secure.server().Get("/land", echo);
  secure.server().Get("/go", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Set-Cookie", "sid=sitzung-geheim; Path=/");
    res.set_header("Location", req.get_param_value("to"));
  });
  secure.start();

  auto client = NewClient(secure.base("localhost"), kToken);
  client->SetTrustedCAForTesting(tls.cert.string());
  const std::string bearer = std::string("Bearer ") + kToken;
  EXPECT_EQ(client->Request("GET", "land", nullptr, true).value_or("?"), bearer);
  EXPECT_EQ(client
                ->Request("GET", "go?to=" + queryEscape(secure.base("localhost") + "/land"),
                          nullptr, true)
                .value_or("?"),
            bearer);
  const std::string down = "http://localhost:" + std::to_string(plain.port()) + "/land";
  auto refused = client->Request("GET", "go?to=" + queryEscape(down), nullptr, true);
  ASSERT_FALSE(refused) << *refused;
  EXPECT_EQ(refused.error().message,
            "Get \"" + down + "\": Weiterleitung von HTTPS auf unverschlüsseltes HTTP abgelehnt");
  EXPECT_TRUE(plain.requests().empty());
}

// An https service that names a plain-http endpoint for a form post or an
// upload: refused before anything (session cookie, CSRF value, the file) goes
// out in clear. The same actions with an https endpoint go through.
TEST(ClientTLS, PlainEndpointOfATLSServiceIsRefused) {
  SelfSigned tls;
  RawServer plain([](const RawRequest&) { return rawResponse(200, "{}"); });
  HttpServer secure(std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str()));
  int posts = 0;
  secure.server().Get(
      "/api/desktop-v2.php", [](const httplib::Request& req, httplib::Response& res) {
        if (req.get_param_value("action") == "session") {
          res.set_header("Set-Cookie", "sid=sitzung-geheim; Path=/");
          res.set_content(R"({"ok":true,"csrf":"c-geheim"})", "application/json");
        } else {
          res.set_content(R"({"ok":true,"flash":{"message":"Gespeichert"}})", "application/json");
        }
      });
  secure.server().Post("/dashboard/save.php",
                       [&posts](const httplib::Request&, httplib::Response& res) {
                         ++posts;
                         res.set_content("ok", "text/plain");
                       });
  secure.start();
  const std::string upload = tls.dir / "clip.txt";
  {
    FILE* f = std::fopen(upload.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("Dateiinhalt", f);
    std::fclose(f);
  }

  auto client = NewClient(secure.base("localhost"), kToken);
  client->SetTrustedCAForTesting(tls.cert.string());
  ASSERT_TRUE(client->StartSession());
  const std::string plainURL =
      "http://localhost:" + std::to_string(plain.port()) + "/dashboard/save.php";
  Field file;
  file.Name = "file";
  file.Type = "file";
  for (bool multipart : {false, true}) {
    SCOPED_TRACE(multipart ? "upload" : "form post");
    Action action;
    action.Kind = "post";
    action.Multipart = multipart;
    action.Fields = {file};
    action.Endpoint = plainURL + "?csrf=c-geheim#teil";
    const FileChoices files{{0, upload}};
    auto refused = client->SubmitAction({{"title", "x"}}, action, files);
    ASSERT_FALSE(refused) << *refused;
    EXPECT_EQ(refused.error().message, "Unverschlüsselter Endpunkt abgelehnt: " + plainURL);

    action.Endpoint = secure.base("localhost") + "/dashboard/save.php";
    EXPECT_EQ(client->SubmitAction({{"title", "x"}}, action, files).value_or("?"), "Gespeichert");
  }
  EXPECT_EQ(posts, 2);
  EXPECT_EQ(plain.connections(), 0);
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace tw::core
