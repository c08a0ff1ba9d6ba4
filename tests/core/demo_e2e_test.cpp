// The desktop client against the demo service, started as a real child
// process: pairing with the code it prints, the session, every section of
// its dashboard and every action there, a form post and a multipart upload,
// the refusals (no token, no session, forged CSRF value, used code) and a
// clean exit on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/client.h"
#include "support/client_from_env.h"

extern char** environ;

namespace tw::core {
namespace {

#ifdef TW_DEMO_BINARY
constexpr const char* kDemo = TW_DEMO_BINARY;
#else
constexpr const char* kDemo = TW_BINARY_DIR "/demo/tidewhistle-demo";
#endif
constexpr const char* kData = TW_SOURCE_DIR "/demo/dashboard.json";

// The demo binary as a child process with its standard output on a pipe.
class DemoProcess {
 public:
  explicit DemoProcess(std::vector<std::string> extraArgs = {}) {
    std::vector<std::string> args = {kDemo, "--port", "0", "--data", kData};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (posix_spawn(&pid_, kDemo, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
    if (pid_ <= 0) return;

    std::string first = readLine(), second = readLine();
    std::smatch m;
    if (std::regex_match(first, m, std::regex("Base URL: (http://127\\.0\\.0\\.1:[0-9]+)"))) {
      base_ = m[1];
    }
    if (std::regex_match(second, m, std::regex("Pairing code: (\\S+)"))) code_ = m[1];
    firstLines_ = first + "\n" + second;
  }

  ~DemoProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  bool started() const { return !base_.empty() && !code_.empty(); }
  const std::string& base() const { return base_; }
  const std::string& code() const { return code_; }
  const std::string& firstLines() const { return firstLines_; }

  // Sends SIGTERM and waits; the raw wait status, or -1.
  int terminate() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = -1;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  // One line of standard output, waiting at most 30 s for it (a sanitizer
  // build under load starts slowly).
  std::string readLine() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string base_, code_, firstLines_;
};

const Action* findAction(const Section& s, const std::string& id) {
  for (const auto& a : s.Actions) {
    if (a.ID == id) return &a;
  }
  return nullptr;
}

// What a form page starts with: each field's initial text under its name.
FormValues initialValues(const Action& a) {
  FormValues values;
  for (const auto& f : a.Fields) values[f.Name] = f.StringValue();
  return values;
}

// A paired client with an open session.
std::shared_ptr<Client> connect(const DemoProcess& demo) {
  auto client = NewClient(demo.base(), "");
  if (!client->Redeem(demo.code())) return nullptr;
  if (!client->StartSession()) return nullptr;
  return client;
}

TEST(DemoEndToEnd, PairsConnectsAndRunsEveryActionOfItsDashboard) {
  DemoProcess demo;
  ASSERT_TRUE(demo.started()) << demo.firstLines();

  auto client = NewClient(demo.base() + "/", "");
  auto token = client->Redeem(demo.code());
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{64}"))) << *token;
  EXPECT_EQ(client->Token, *token);

  // The code works once.
  auto again = NewClient(demo.base(), "")->Redeem(demo.code());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Der Kopplungscode ist ungültig oder wurde bereits verwendet.");

  auto session = client->StartSession();
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_FALSE(session->CSRF.empty());
  EXPECT_EQ(client->CSRF, session->CSRF);

  auto manifest = client->Manifest();
  ASSERT_TRUE(manifest) << manifest.error().message;
  std::vector<std::string> ids;
  for (const auto& s : manifest->Sections) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"overview", "stream", "moderation", "clips", "alerts",
                                           "schedule", "uploads", "settings"}));
  EXPECT_EQ(manifest->Channel["display_name"], "Möwenfunk");
  EXPECT_EQ(manifest->Channel["login_name"], "moewenfunk");

  // Every action of every section goes through with the values its form
  // starts with: the data file names nothing the demo does not serve.
  std::set<std::string> kinds;
  for (const auto& entry : manifest->Sections) {
    auto section = client->Section(entry.ID);
    ASSERT_TRUE(section) << entry.ID << ": " << section.error().message;
    EXPECT_EQ(section->ID, entry.ID);
    EXPECT_EQ(section->Title, entry.Title);
    for (const auto& action : section->Actions) {
      kinds.insert(action.Kind + (action.Multipart ? "+multipart" : ""));
      auto result = client->SubmitAction(initialValues(action), action);
      ASSERT_TRUE(result) << entry.ID << "/" << action.ID << ": " << result.error().message;
      if (action.Kind == "browser" || action.Kind == "open") {
        EXPECT_TRUE(result->starts_with("https://")) << action.ID << ": " << *result;
      } else if (action.Kind == "refresh") {
        EXPECT_EQ(*result, "");
      } else {
        EXPECT_NE(*result, "Aktion abgeschlossen.") << action.ID << ": no flash message";
        EXPECT_FALSE(result->empty()) << action.ID;
      }
    }
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"browser", "desktop", "open", "post", "post+multipart",
                                          "refresh"}));

  auto clip = client->Execute("create_clip", {{"source", "desktop"}});
  ASSERT_TRUE(clip) << clip.error().message;
  EXPECT_TRUE(std::regex_match(*clip, std::regex("Clip erstellt: https://clips\\.example/\\S+")))
      << *clip;

  // A form post: the entered values come back in the flash message, which
  // is handed out once.
  auto stream = client->Section("stream");
  ASSERT_TRUE(stream);
  const Action* edit = findAction(*stream, "edit_stream");
  ASSERT_NE(edit, nullptr);
  auto posted = client->SubmitAction(
      {{"title", "Küstenfunk & Freunde"}, {"category", "music"}, {"notify_followers", "0"}}, *edit);
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(*posted,
            "Stream gespeichert: „Küstenfunk & Freunde“ (music), Follower benachrichtigen: 0.");
  auto flash = client->Flash();
  ASSERT_TRUE(flash) << flash.error().message;
  EXPECT_EQ(*flash, "");

  // A multipart upload: the demo reports the file's name and size.
  auto dir = std::filesystem::temp_directory_path() / ("tw-demo-e2e-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "wochenrückblick.mp4";
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(1234567, 'x');
  }
  auto uploads = client->Section("uploads");
  ASSERT_TRUE(uploads);
  const Action* upload = findAction(*uploads, "upload_video");
  ASSERT_NE(upload, nullptr);
  ASSERT_TRUE(upload->Multipart);
  auto values = initialValues(*upload);
  values["title"] = "Wochenrückblick";
  FileChoices files;
  for (std::size_t i = 0; i < upload->Fields.size(); ++i) {
    if (upload->Fields[i].Name == "file") files[i] = file.string();
  }
  ASSERT_EQ(files.size(), 1u);
  auto uploaded = client->SubmitAction(values, *upload, files);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(uploaded) << uploaded.error().message;
  EXPECT_EQ(*uploaded,
            "Upload empfangen: wochenrückblick.mp4 (1.234.567 Bytes). Titel: „Wochenrückblick“, "
            "Sichtbarkeit: unlisted.");

  int status = demo.terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

TEST(DemoEndToEnd, RefusesWrongTokenMissingSessionAndForgedCSRF) {
  DemoProcess demo;
  ASSERT_TRUE(demo.started()) << demo.firstLines();

  auto stranger = NewClient(demo.base(), "0123456789abcdef");
  auto refused = stranger->Manifest();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "HTTP 401: Nicht angemeldet: Desktop-Token fehlt oder ist ungültig.");

  auto client = connect(demo);
  ASSERT_TRUE(client);
  auto unknownOp = client->Execute("self_destruct", {});
  ASSERT_FALSE(unknownOp);
  EXPECT_EQ(unknownOp.error().message, "Unbekannte Operation: self_destruct");
  auto unknownSection = client->Section("a b&c");
  ASSERT_FALSE(unknownSection);
  EXPECT_EQ(unknownSection.error().message, "HTTP 404: Unbekannter Bereich: a b&c");

  auto stream = client->Section("stream");
  auto uploads = client->Section("uploads");
  ASSERT_TRUE(stream && uploads);
  const Action* edit = findAction(*stream, "edit_stream");
  const Action* upload = findAction(*uploads, "upload_video");
  ASSERT_TRUE(edit && upload);

  // The same client with a forged CSRF value, and a client with the token
  // but without the session cookie: the service refuses both posts.
  const std::string kForbidden =
      "HTTP 403: Sitzung abgelaufen oder CSRF-Prüfung fehlgeschlagen. Bitte neu verbinden.";
  const FormValues forgedForm{{"csrf", "gefaelscht"}, {"title", "x"}};
  auto forged = client->Request("POST", edit->Endpoint, &forgedForm, false);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message, kForbidden);
  auto noSession = NewClient(demo.base(), client->Token);
  const FormValues cookielessForm{{"csrf", client->CSRF.get()}, {"title", "x"}};
  auto cookieless = noSession->Request("POST", edit->Endpoint, &cookielessForm, false);
  ASSERT_FALSE(cookieless);
  EXPECT_EQ(cookieless.error().message, kForbidden);

  // A submission takes such a refusal for a forgotten session: it opens a
  // new one and goes through.
  client->CSRF = "gefaelscht";
  auto renewed = client->SubmitAction({{"title", "x"}}, *edit);
  EXPECT_TRUE(renewed) << renewed.error().message;
  client->CSRF = "gefaelscht";
  auto renewedUpload = client->SubmitAction(initialValues(*upload), *upload);
  EXPECT_TRUE(renewedUpload) << renewedUpload.error().message;
  auto renewedCookieless = noSession->SubmitAction({{"title", "x"}}, *edit);
  EXPECT_TRUE(renewedCookieless) << renewedCookieless.error().message;
}

TEST(DemoEndToEnd, PresetSecretsAndTestScenarios) {
  DemoProcess demo({"--pairing-code", "TEST-CODE", "--token", "feste-token-42", "--fail-session",
                    "--fail-section", "clips"});
  ASSERT_TRUE(demo.started()) << demo.firstLines();
  EXPECT_EQ(demo.code(), "TEST-CODE");

  // Codes are compared without surrounding blanks and case.
  auto client = NewClient(demo.base(), "");
  auto token = client->Redeem(" test-code ");
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(*token, "feste-token-42");

  auto session = client->StartSession();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message, "HTTP 401: Sitzung abgelehnt (Demo-Szenario --fail-session).");
  auto clips = client->Section("clips");
  ASSERT_FALSE(clips);
  EXPECT_EQ(clips.error().message,
            "HTTP 500: Bereich vorübergehend nicht verfügbar (Demo-Szenario).");
  EXPECT_TRUE(client->Section("overview"));
}

// Each fault switch breaks exactly the replies it names, the way it says, as
// the client sees them; the request behind a broken reply is still carried out.
TEST(DemoEndToEnd, FaultSwitchesBreakOnlyTheirTarget) {
  DemoProcess demo({"--fault", "section:overview=drop", "--fault", "section:moderation=cut",
                    "--fault", "section:clips=huge", "--fault", "section:alerts=badutf8", "--fault",
                    "section:schedule=redirect", "--fault", "section:uploads=html500", "--fault",
                    "section:settings=html403", "--fault", "op:ping=slow:400", "--fault",
                    "submit=html500"});
  ASSERT_TRUE(demo.started()) << demo.firstLines();
  auto client = connect(demo);
  ASSERT_TRUE(client);
  client->SetTimeoutForTesting(std::chrono::seconds(30));

  // What the client makes of each; a body that ends early is either a
  // transport failure ("Get \"URL\": …") or a reply that is not JSON.
  struct Case {
    const char* section;
    std::vector<std::string> errorHasOneOf;
  } cases[] = {
      {"overview", {"Get \"", "kein JSON"}},  // dropped mid-body
      {"moderation", {"kein JSON"}},
      {"clips", {"Get \"", "Antwort zu groß (mehr als 8 MiB)"}},  // over the reply cap
      {"alerts", {"kein JSON"}},
      {"schedule", {"Zu viele Weiterleitungen"}},
      {"uploads", {"HTTP 500"}},
      {"settings", {"HTTP 403"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    auto s = client->Section(c.section);
    ASSERT_FALSE(s);
    bool seen = false;
    for (const auto& part : c.errorHasOneOf)
      seen |= s.error().message.find(part) != std::string::npos;
    EXPECT_TRUE(seen) << s.error().message;
  }
  // A slow reply still arrives whole.
  auto pinged = client->Execute("ping", {});
  EXPECT_TRUE(pinged) << pinged.error().message;

  // A form post's reply broken too.
  auto stream = client->Section("stream");
  ASSERT_TRUE(stream) << stream.error().message;
  const Action* edit = findAction(*stream, "edit_stream");
  ASSERT_NE(edit, nullptr);
  auto posted = client->SubmitAction(initialValues(*edit), *edit);
  ASSERT_FALSE(posted);
  EXPECT_NE(posted.error().message.find("HTTP 500"), std::string::npos) << posted.error().message;
}

TEST(DemoEndToEnd, RequestLogNamesEachCallButNoSecret) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("tw-demo-log-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string log = (dir / "requests.log").string();
  const std::string token(64, 'c');
  {
    DemoProcess demo({"--pairing-code", "LOG-CODE", "--token", token, "--log-requests", log});
    ASSERT_TRUE(demo.started()) << demo.firstLines();
    auto client = NewClient(demo.base(), "");
    ASSERT_TRUE(client->Redeem("LOG-CODE"));
    ASSERT_TRUE(client->StartSession());
    ASSERT_TRUE(client->Execute("create_clip", {{"source", "voice"}}));
    // Odd values stay one field: blanks, '%' and non-ASCII bytes are encoded.
    ASSERT_TRUE(client->Execute("create_clip", {{"source", "a b%ü"}}));
    EXPECT_FALSE(NewClient(demo.base(), "falsch")->Manifest());  // logged, then refused
    EXPECT_EQ(demo.terminate(), 0);
  }

  std::ifstream in(log);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.find("LOG-CODE"), std::string::npos);

  std::vector<std::string> calls;
  long long last = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(([0-9]+) (.*))"))) << line;
    const long long ns = std::stoll(m[1]);
    EXPECT_GE(ns, last) << "lines in arrival order";
    last = ns;
    calls.push_back(m[2]);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "POST action=redeem op= source=",
                       "GET action=session op= source=",
                       "POST action=execute op=create_clip source=voice",
                       "POST action=execute op=create_clip source=a%20b%25%C3%BC",
                       "GET action=manifest op= source=",
                   }));

  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A log that cannot be opened stops the demo before it serves anything.
  DemoProcess broken({"--log-requests", (dir / "missing" / "requests.log").string()});
  EXPECT_FALSE(broken.started());
  const int status = broken.terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tw::core
