// The desktop operations and SubmitAction against a loopback stand-in that
// records every request: what each one sends, what it makes of each reply,
// and which exchange each kind of action picks.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "core/client.h"
#include "support/client_from_env.h"
#include "support/loopback.h"

namespace tw::core {
namespace {

using test::RawRequest;
using test::rawResponse;
using test::RawServer;

// Canned replies are registered per request line, the client is driven through its public calls,
// and both the returned values and the requests logged by the server are compared with literals.
// The fixture holds the reply table and the server together, and a test swaps a reply by
// registering the same line again, so registration has to come before the call that needs it.
// Escaping, form encoding and the bearer header are checked on the wire form, not on the client's
// internals. Tables of cases share one server, so their rows run in order against whatever reply
// was set last.
constexpr const char* kAPIPath = "/api/desktop-v2.php";

// Keeps only the error of a result, so that results of any type fit a table.
template <class T>
Result<std::string> errorOf(Result<T> r) {
  // A failure is passed on whole and a success collapses to an empty string, so the tables can
  // still tell the two apart although the value itself is lost.
  if (!r) return std::unexpected(r.error());
  return std::string();
}

// Answers by request line; unknown lines get a 404.
class ClientOps : public ::testing::Test {
 protected:
  // The handler looks up the exact request line, query string included and body ignored, and takes
  // the same lock as answer(), so a reply may be replaced while the server is running.
  ClientOps()
      : server([this](const RawRequest& r) {
          std::lock_guard lock(mu);
          auto it = replies.find(r.requestLine());
          return it == replies.end() ? rawResponse(404, "")
                                     : rawResponse(it->second.first, it->second.second);
        }) {}

  // Overwrites an earlier reply for the same line. Posts to the API path share one line whatever
  // their action is, so a test that redeems and then executes must call this again in between.
  void answer(const std::string& requestLine, const std::string& body, int status = 200) {
    std::lock_guard lock(mu);
    replies[requestLine] = {status, body};
  }

  // The target must already be escaped the way the client is expected to send it; a difference in
  // escaping misses the table and yields the 404.
  std::string line(const std::string& method, const std::string& target) const {
    return method + " " + target + " HTTP/1.1";
  }

  // Declared ahead of the server on purpose: members are destroyed in reverse order, so the lock
  // and the table outlive the server whose handler uses them.
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> replies;
  RawServer server;
};

TEST_F(ClientOps, OperationsSendAndReturn) {
  const std::string api = kAPIPath;
  answer(line("POST", api), R"({"ok":true,"token":"tok-NEW"})");
  answer(
      line("GET", api + "?action=session"),
      R"({"ok":true,"api_version":"2","csrf":"csrf-1","site_owner":true,"channel":{"login_name":"wellenreiter"}})");
  answer(
      line("GET", api + "?action=manifest"),
      R"({"ok":true,"sections":[{"id":"overview","title":"Übersicht"},{"id":"clips","title":"Clips"}],"channel":{"display_name":"Wellen"}})");
  // The escaped form of the id a b&c=/?#: the space becomes +, and the characters that would
  // otherwise split or end the query are percent-encoded.
  answer(
      line("GET", api + "?action=section&section=a+b%26c%3D%2F%3F%23"),
      R"({"ok":true,"section":{"id":"a b","title":"T","data":{"n":1},"actions":[{"id":"x","kind":"refresh"}]}})");
  answer(line("GET", api + "?action=browser_url&target=stream+key"),
         R"({"ok":true,"url":"https://example.org/k"})");
  answer(line("GET", api + "?action=flash"), R"({"ok":true,"flash":{"message":"Gespeichert"}})");

  // Two surplus slashes on the base must not show up in the request lines expected below. The
  // empty token makes the first request go out without an Authorization header.
  auto client = NewClient(server.base() + "//", "");
  auto token = client->Redeem("ab cd&1");
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(*token, "tok-NEW");
  // Redeem returns the new token and also stores it in the client, which is why every later
  // request in the table below carries Bearer tok-NEW.
  EXPECT_EQ(client->Token, "tok-NEW");

  auto session = client->StartSession();
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(client->CSRF, "csrf-1");
  EXPECT_TRUE(session->SiteOwner);

  auto manifest = client->Manifest();
  ASSERT_TRUE(manifest) << manifest.error().message;
  ASSERT_EQ(manifest->Sections.size(), 2u);
  EXPECT_EQ(manifest->Sections[0].Title, "Übersicht");
  EXPECT_EQ(manifest->Channel.at("display_name"), "Wellen");

  auto section = client->Section("a b&c=/?#");
  ASSERT_TRUE(section) << section.error().message;
  // The id comes from the reply, not from the argument: the section was asked for as a b&c=/?# and
  // the service answered a b.
  EXPECT_EQ(section->ID, "a b");
  ASSERT_EQ(section->Actions.size(), 1u);

  EXPECT_EQ(client->BrowserURL("stream key").value_or("?"), "https://example.org/k");

  // Replaces the redeem reply, since both operations post to the same line; set any earlier, it
  // would have answered Redeem without a token.
  answer(line("POST", api), R"({"ok":true,"message":"Clip erstellt"})");
  // A value named op takes the place of the operation argument, so create_clip never reaches the
  // wire and the body reads op=replaced. The fields go out sorted by name.
  auto exec = client->Execute("create_clip", {{"source", "voice"}, {"op", "replaced"}});
  ASSERT_TRUE(exec) << exec.error().message;
  EXPECT_EQ(*exec, "Clip erstellt");
  EXPECT_EQ(client->Flash().value_or("?"), "Gespeichert");

  struct Sent {
    std::string line;
    std::string body;
    std::string authorization;
  } want[] = {
      {line("POST", api), "action=redeem&code=ab+cd%261", ""},
      {line("GET", api + "?action=session"), "", "Bearer tok-NEW"},
      {line("GET", api + "?action=manifest"), "", "Bearer tok-NEW"},
      {line("GET", api + "?action=section&section=a+b%26c%3D%2F%3F%23"), "", "Bearer tok-NEW"},
      {line("GET", api + "?action=browser_url&target=stream+key"), "", "Bearer tok-NEW"},
      {line("POST", api), "action=execute&op=replaced&source=voice", "Bearer tok-NEW"},
      {line("GET", api + "?action=flash"), "", "Bearer tok-NEW"},
  };
  auto got = server.requests();
  // An assertion rather than an expectation, because the loop indexes the expected table by the
  // number of requests received.
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].line);
    EXPECT_EQ(got[i].requestLine(), want[i].line);
    EXPECT_EQ(got[i].body, want[i].body);
    // A missing header and an empty one look alike here; both satisfy the first row, the request
    // sent before a token existed.
    EXPECT_EQ(got[i].header("Authorization").value_or(""), want[i].authorization);
  }
}

// Replies that are not what the operation expects: each fails with a text,
// and the client keeps what it had.
TEST_F(ClientOps, BadReplies) {
  const std::string api = kAPIPath;
  auto client = NewClient(server.base(), "tok");
  // Set by hand so that the refused session reply, which carries csrf "new", would be noticed if
  // it were taken over. The refused redeem reply with token "t" does the same for the token.
  client->CSRF = "before";
  struct Case {
    const char* name;
    std::string replyLine;
    std::string body;
    // The status shapes the text: an error sent with 500 is shown as HTTP 500: Unbekannte
    // Operation, while one sent with 200 appears bare, as Code abgelaufen.
    int status;
    // Holds the call instead of its result, since the reply for the row has to be registered
    // first.
    std::function<Result<std::string>()> call;
    // An empty string is itself a fixed text: ok false without an error, or a redeem without a
    // token, must give an empty message. Only nullopt asks for some unspecified, non-empty text.
    std::optional<std::string> exact;  // the error text, when it is fixed
  } cases[] = {
      {"redeem without token", line("POST", api), R"({"ok":true,"token":""})", 200,
       [&] { return client->Redeem("c"); }, ""},
      {"redeem refused", line("POST", api), R"({"ok":false,"token":"t","error":"Code abgelaufen"})",
       200, [&] { return client->Redeem("c"); }, "Code abgelaufen"},
      {"session refused", line("GET", api + "?action=session"), R"({"ok":false,"csrf":"new"})", 200,
       [&] { return errorOf(client->StartSession()); }, ""},
      {"channel with a number", line("GET", api + "?action=manifest"),
       R"({"ok":true,"channel":{"display_name":5}})", 200,
       [&] { return errorOf(client->Manifest()); }, std::nullopt},
      {"not JSON", line("GET", api + "?action=section&section=x"), "<html>Wartung</html>", 200,
       [&] { return errorOf(client->Section("x")); }, std::nullopt},
      {"empty", line("GET", api + "?action=flash"), "", 200, [&] { return client->Flash(); },
       std::nullopt},
      {"invalid UTF-8", line("GET", api + "?action=browser_url&target=t"),
       "{\"ok\":true,\"url\":\"\xff\xfe\"}", 200, [&] { return client->BrowserURL("t"); },
       std::nullopt},
      {"text where a flag belongs", line("POST", api), R"({"ok":"yes","message":"m"})", 200,
       [&] { return client->Execute("op", {}); }, std::nullopt},
      {"service error", line("POST", api), R"({"ok":false,"error":"Unbekannte Operation"})", 500,
       [&] { return client->Execute("op", {}); }, "HTTP 500: Unbekannte Operation"},
      {"wrong shape", line("GET", api + "?action=flash"), R"([1,2])", 200,
       [&] { return client->Flash(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registered row by row because several rows use the same request line, four of them the API
    // post.
    answer(c.replyLine, c.body, c.status);
    auto r = c.call();
    ASSERT_FALSE(r);
    if (c.exact) {
      EXPECT_EQ(r.error().message, *c.exact);
    } else {
      EXPECT_FALSE(r.error().message.empty());
    }
  }
  // One client serves the whole table, so this covers the state left after all the bad replies
  // together.
  EXPECT_EQ(client->Token, "tok");
  EXPECT_EQ(client->CSRF, "before");
}

// A reply past the 8 MiB cap is said to be too large, not to be broken JSON;
// one of exactly 8 MiB is read whole. A form post's reply is never read, so
// its size does not matter.
TEST_F(ClientOps, AReplyOverTheCapIsTooLarge) {
  const std::string api = kAPIPath;
  // Builds a valid reply of exactly the given size by padding the title. The size must be at least
  // the 43 bytes of head and tail, or the unsigned subtraction wraps around.
  auto sectionOf = [](std::size_t bytes) {
    const std::string head = R"({"ok":true,"section":{"id":"x","title":")";
    const std::string tail = R"("}})";
    return head + std::string(bytes - head.size() - tail.size(), 't') + tail;
  };
  auto client = NewClient(server.base(), "tok");
  answer(line("GET", api + "?action=section&section=big"), sectionOf(9u << 20));
  // The two sizes on either side of the limit: 8388608 bytes must pass and 8388609 must fail.
  answer(line("GET", api + "?action=section&section=cap"), sectionOf(8u << 20));
  answer(line("GET", api + "?action=section&section=over"), sectionOf((8u << 20) + 1));
  answer(line("POST", "/dash/save.php"), std::string(9u << 20, 'x'));
  answer(line("GET", api + "?action=flash"), R"({"ok":true,"flash":{"message":"Gespeichert."}})");

  for (const char* id : {"big", "over"}) {
    auto s = client->Section(id);
    ASSERT_FALSE(s) << id;
    EXPECT_EQ(s.error().message, "Antwort zu groß (mehr als 8 MiB)") << id;
  }
  auto whole = client->Section("cap");
  ASSERT_TRUE(whole) << whole.error().message;
  // Head is 40 bytes and tail 3, so an uncut title has 8388608 - 43 = 8388565 characters.
  EXPECT_EQ(whole->Title.size(), (8u << 20) - 43);

  Action post;
  post.Kind = "post";
  post.Endpoint = "/dash/save.php";
  // The returned text is the flash message, fetched by a second request after the oversized reply
  // to the post.
  auto posted = client->SubmitAction({}, post);
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(*posted, "Gespeichert.");
}

TEST_F(ClientOps, FlashMessage) {
  auto client = NewClient(server.base(), "tok");
  const std::string flash = line("GET", std::string(kAPIPath) + "?action=flash");
  answer(flash, R"({"ok":true})");
  // The fallback "?" keeps a failed call apart from a successful one with no message. A missing
  // flash and a flash without a message both count as the latter.
  EXPECT_EQ(client->Flash().value_or("?"), "");
  answer(flash, R"({"ok":true,"flash":{"type":"success"}})");
  EXPECT_EQ(client->Flash().value_or("?"), "");
  answer(flash, R"({"ok":true,"flash":{"message":"Gespeichert","type":"success"}})");
  EXPECT_EQ(client->Flash().value_or("?"), "Gespeichert");
  // A message of the wrong type is an error, unlike a missing one.
  answer(flash, R"({"ok":true,"flash":{"message":1}})");
  EXPECT_FALSE(client->Flash());
}

// A careless service may echo the token into a success message too; it never
// reaches the window.
TEST_F(ClientOps, SuccessMessagesNeverCarryTheToken) {
  const std::string api = kAPIPath;
  // Must stay the same as the text embedded in both replies, or there would be nothing to mask.
  const std::string token = "tok-7f3a9c2e";
  answer(line("POST", api), R"({"ok":true,"message":"Clip für tok-7f3a9c2e erstellt"})");
  answer(line("GET", api + "?action=flash"),
         R"j({"ok":true,"flash":{"message":"Gespeichert (Bearer tok-7f3a9c2e)"}})j");
  auto client = NewClient(server.base(), token);
  EXPECT_EQ(client->Execute("create_clip", {}).value_or("?"), "Clip für *** erstellt");
  // Just the token is replaced by ***; the word Bearer and the rest of the text remain.
  EXPECT_EQ(client->Flash().value_or("?"), "Gespeichert (Bearer ***)");
}

// Only the service's own answer to the token counts as its verdict on it; a
// proxy's page or a failure without the token sent is an error like others.
TEST_F(ClientOps, RefusalIsTheServicesVerdict) {
  const std::string session = line("GET", std::string(kAPIPath) + "?action=session");
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string token;
    // True only where a token was sent, the body is the service's own JSON with ok false, and the
    // status is 200, 401 or 403. Missing any one of these, as with the 500 row, leaves it false.
    bool refused;
  } cases[] = {
      {"401 from the service", 401, R"({"ok":false,"error":"abgelaufen"})", "tok", true},
      {"403 from the service", 403, R"({"ok":false,"error":"gesperrt"})", "tok", true},
      {"ok false", 200, R"({"ok":false,"error":"widerrufen"})", "tok", true},
      {"403 page of a proxy", 403, "<html><title>403 Forbidden</title></html>", "tok", false},
      {"401 JSON of someone else", 401, R"({"message":"Unauthorized"})", "tok", false},
      {"401 without a token sent", 401, R"({"ok":false,"error":"fehlt"})", "", false},
      {"ok false without a token sent", 200, R"({"ok":false,"error":"fehlt"})", "", false},
      {"500 from the service", 500, R"({"ok":false,"error":"kaputt"})", "tok", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(session, c.body, c.status);
    // A new client per row, because the token differs and nothing from an earlier refusal may
    // carry over.
    auto r = NewClient(server.base(), c.token)->StartSession();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().refused, c.refused) << r.error().message;
  }
}

// Which exchange each kind leads to, and what comes back.
TEST_F(ClientOps, ActionKinds) {
  const std::string api = kAPIPath;
  answer(line("POST", api), R"({"ok":true,"message":"ausgeführt"})");
  answer(line("GET", api + "?action=browser_url&target=obs"),
         R"({"ok":true,"url":"https://x/obs"})");
  auto client = NewClient(server.base(), "tok");

  // Target and URL are filled in for every kind, so a kind that ought to ignore them would give
  // itself away in the request or the result.
  auto action = [](std::string kind, std::string id, std::string op = "") {
    Action a;
    a.Kind = std::move(kind);
    a.ID = std::move(id);
    a.Op = std::move(op);
    a.Target = "obs";
    a.URL = "https://example.org/open";
    return a;
  };
  // For desktop actions the operation name is chosen in steps: the ID when Op is empty
  // (create_clip), Op when it is set (start_ad), and an entered value named op over both
  // (stop_ad). Kinds are matched with case, so Post is unknown although post is not.
  struct Case {
    const char* name;
    Action action;
    FormValues values;
    std::optional<std::string> result;  // nullopt: an error
    std::string text;                   // the error text when result is nullopt
    std::string sentLine;               // "" when nothing is sent
    std::string sentBody;
  } cases[] = {
      {"desktop by id",
       action("desktop", "create_clip"),
       {{"title", "Tor!"}},
       "ausgeführt",
       "",
       line("POST", api),
       "action=execute&op=create_clip&title=Tor%21"},
      {"desktop by op",
       action("desktop", "id", "start_ad"),
       {},
       "ausgeführt",
       "",
       line("POST", api),
       "action=execute&op=start_ad"},
      {"field named op",
       action("desktop", "id", "start_ad"),
       {{"op", "stop_ad"}},
       "ausgeführt",
       "",
       line("POST", api),
       "action=execute&op=stop_ad"},
      {"browser",
       action("browser", "b"),
       {},
       "https://x/obs",
       "",
       line("GET", api + "?action=browser_url&target=obs"),
       ""},
      {"open", action("open", "o"), {}, "https://example.org/open", "", "", ""},
      {"refresh", action("refresh", "r"), {}, "", "", "", ""},
      {"capital Post", action("Post", "p"), {}, std::nullopt, "Unbekannte Aktion: Post", "", ""},
      {"empty kind", action("", "e"), {}, std::nullopt, "Unbekannte Aktion: ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's log grows across the rows, so each row is judged by the difference: no new
    // request for open, refresh and unknown kinds, exactly one for the others.
    std::size_t before = server.requests().size();
    auto r = client->SubmitAction(c.values, c.action);
    if (c.result) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.text);
    }
    auto reqs = server.requests();
    if (c.sentLine.empty()) {
      EXPECT_EQ(reqs.size(), before);
    } else {
      ASSERT_EQ(reqs.size(), before + 1);
      EXPECT_EQ(reqs.back().requestLine(), c.sentLine);
      EXPECT_EQ(reqs.back().body, c.sentBody);
    }
  }
}

// A form post: csrf, hidden values as text, then the entered values (the
// later name wins), without the token, then the flash message.
TEST_F(ClientOps, FormPost) {
  const std::string flash = line("GET", std::string(kAPIPath) + "?action=flash");
  answer(line("POST", "/dashboard/save.php"), "<html>ignored</html>");
  answer(flash, R"({"ok":true,"flash":{"message":"Gespeichert"}})");
  // A second server on its own port, used to show that an absolute endpoint is posted there and
  // not to the client's base.
  RawServer elsewhere([](const RawRequest&) { return rawResponse(200, "fine"); });

  auto client = NewClient(server.base(), "tok-FORM");
  client->CSRF = "csrf-9";
  Action a;
  a.Kind = "post";
  a.Endpoint = "/dashboard/save.php";
  // Each type has its own text form in the body: 1234567 becomes 1.234567e+06, 42 stays 42, null
  // becomes <nil> and the list becomes [1 a]. The csrf entry here wins over the client's own
  // csrf-9.
  a.Hidden = Value(Object{{"n", 1234567},
                          {"k", 42},
                          {"flag", true},
                          {"none", nullptr},
                          {"title", "verborgen"},
                          {"csrf", "from-hidden"},
                          {"list", Value(Array{1, "a"})}})
                 .asObject();
  // A file field is sent as the path that was entered, in an ordinary urlencoded form; the file's
  // contents are not uploaded.
  Field upload;
  upload.Name = "upload";
  upload.Type = "file";
  a.Fields = {upload};
  // title also exists among the hidden values and must win over verborgen. extra matches no
  // declared field and is sent all the same.
  const FormValues values{{"title", "Neuer Titel"}, {"upload", "/home/x/clip.mp4"}, {"extra", "1"}};

  auto r = client->SubmitAction(values, a);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "Gespeichert");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].requestLine(), line("POST", "/dashboard/save.php"));
  EXPECT_EQ(reqs[0].body,
            "csrf=from-hidden&extra=1&flag=true&k=42&list=%5B1+a%5D&n=1.234567e%2B06&none=%3Cnil%3E"
            "&title=Neuer+Titel&upload=%2Fhome%2Fx%2Fclip.mp4");
  EXPECT_EQ(reqs[0].header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
  // The post goes out without the token, while the flash request that follows it carries it.
  EXPECT_FALSE(reqs[0].header("Authorization"));
  EXPECT_EQ(reqs[1].requestLine(), flash);
  EXPECT_EQ(reqs[1].header("Authorization").value_or(""), "Bearer tok-FORM");

  // An empty flash message, an absolute endpoint.
  answer(flash, R"({"ok":true,"flash":{}})");
  a.Endpoint = elsewhere.base() + "/abs/post?x=1";
  // Without the hidden csrf entry the client's own value is used, hence the body csrf=csrf-9.
  a.Hidden.clear();
  EXPECT_EQ(client->SubmitAction({}, a).value_or("?"), "Aktion abgeschlossen.");
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_EQ(elsewhere.requests()[0].requestLine(), "POST /abs/post?x=1 HTTP/1.1");
  EXPECT_EQ(elsewhere.requests()[0].body, "csrf=csrf-9");

  // A refused post stops before the flash message; a failing flash after a
  // post that went through is still an error. (A 403 renews the session
  // first; it cannot be had here, so the post's own refusal is shown.)
  answer(line("POST", "/dashboard/save.php"), R"({"error":"CSRF ungültig"})", 403);
  // An endpoint without a leading slash resolves to the same path as /dashboard/save.php, since
  // the base has no path of its own.
  a.Endpoint = "dashboard/save.php";
  std::size_t before = server.requests().size();
  auto refused = client->SubmitAction({}, a);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "HTTP 403: CSRF ungültig");
  // The two requests are the post and the attempt to renew the session. That attempt gets the
  // fixture's 404, so the post is not repeated and no flash is requested.
  ASSERT_EQ(server.requests().size(), before + 2);
  EXPECT_EQ(server.requests().back().requestLine(),
            line("GET", std::string(kAPIPath) + "?action=session"));

  // An empty 200 reply is enough for the post to count as done, which leaves the flash reply as
  // the only source of the error below.
  answer(line("POST", "/dashboard/save.php"), "");
  answer(flash, R"({"ok":false,"error":"Sitzung abgelaufen"})");
  auto flashFailed = client->SubmitAction({}, a);
  ASSERT_FALSE(flashFailed);
  EXPECT_EQ(flashFailed.error().message, "Sitzung abgelaufen");
}

}  // namespace
}  // namespace tw::core
