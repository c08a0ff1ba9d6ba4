// Start-up, pairing and the connect flow, against a scripted loopback service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/desktop/application.h"
#include "app/runtime/main_loop.h"
#include "app/save_settings.h"
#include "app/screens/pairing.h"
#include "app/service/connect_flow.h"
#include "app/service/early_requests.h"
#include "app/window.h"
#include "core/config.h"
#include "harness.h"
#include "support/loopback.h"

using namespace tw::test;

namespace {

class Connect : public WindowTest {
 protected:
  GtkWidget* entry() { return findFirst(root(), GTK_TYPE_ENTRY); }
  void typeAndPair(const std::string& code) {
    gtk_entry_set_text(GTK_ENTRY(entry()), code.c_str());
    gtk_button_clicked(GTK_BUTTON(findButton(root(), "Desktop koppeln")));
  }
};

TEST_F(Connect, FirstStartWithoutConfigurationShowsPairingAndSendsNothing) {
  auto loaded = tw::core::LoadConfig();
  ASSERT_TRUE(loaded.config.Token.empty());
  // Earlier tests of this process may have used the queue: only what this
  // start adds counts.
  ASSERT_TRUE(settle());
  const auto before = tw::app::bridgeStats();
  startApp(loaded.config);
  pumpFor(200ms);
  EXPECT_NE(findLabel(root(), "Desktop verbinden"), nullptr);
  ASSERT_NE(entry(), nullptr);
  EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(entry())));
  EXPECT_STREQ(gtk_entry_get_placeholder_text(GTK_ENTRY(entry())), "XXXX-XXXX-XXXX-XXXX");
  // The masked entry still has a name that assistive technology can read.
  EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(entry())), "Kopplungscode");
  // No background task was ever started and nothing was handed to the loop.
  EXPECT_EQ(tw::app::bridgeStats().nextQueueID, before.nextQueueID);
  EXPECT_EQ(tw::app::bridgeStats().runningTasks, 0);
  EXPECT_FALSE(home.exists());
  std::string title = gtk_window_get_title(GTK_WINDOW(app.win));
  EXPECT_EQ(title, "Tidewhistle Desktop 0.1.2 Alpha");
  int w = 0, h = 0;
  gtk_window_get_default_size(GTK_WINDOW(app.win), &w, &h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 800);
}

TEST_F(Connect, FailedRedeemShowsTheMessageAndKeepsTheCodeForAnotherTry) {
  svc.on("redeem", Reply{200, R"({"ok":false,"error":"Code abgelaufen"})", "r1"});
  startApp(configFor());
  const std::string code = "  abcd-efgh-IJKL ";
  typeAndPair(code);
  // While the code is being redeemed the entry cannot be edited.
  EXPECT_FALSE(gtk_widget_get_sensitive(entry()));
  svc.open("r1");
  ASSERT_TRUE(waitForLabel("Kopplung fehlgeschlagen: Code abgelaufen"));
  EXPECT_TRUE(hasClass(findLabel(root(), "Kopplung fehlgeschlagen: Code abgelaufen"), "danger"));
  EXPECT_TRUE(gtk_widget_get_sensitive(entry()));
  EXPECT_EQ(textOf(entry()), code);
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1U);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].params["code"], code);  // exactly as typed
  EXPECT_EQ(reqs[0].authorization, "");
  EXPECT_FALSE(home.exists());

  // Enter in the entry tries again, like the button.
  svc.on("redeem", Reply{500, "<html>Wartung</html>"});
  gtk_widget_activate(entry());
  ASSERT_TRUE(waitForLabel("Kopplung fehlgeschlagen: HTTP 500: Wartung"));
  EXPECT_EQ(svc.count("redeem"), 2U);
}

TEST_F(Connect, SuccessfulPairingStoresTheEncryptedTokenBeforeTheSessionStarts) {
  const std::string token = "tok-4711-geheim";
  svc.on("redeem", okJSON(R"("token":"tok-4711-geheim")"));
  svc.scriptConnected();
  std::string fileAtSession;
  svc.onRequest([&](const Recorded& r) {
    if (r.key == "session") fileAtSession = home.read();
  });
  startApp(configFor());
  typeAndPair("CODE-1");
  ASSERT_TRUE(waitForShell());
  EXPECT_NE(findLabel(root(), "Kanal Eins"), nullptr);
  EXPECT_NE(fileAtSession.find("twgcm1:"), std::string::npos) << fileAtSession;
  EXPECT_EQ(fileAtSession.find(token), std::string::npos);
  EXPECT_EQ(writtenSettings().Token, token);
  auto reqs = svc.requests();
  ASSERT_GE(reqs.size(), 3U);
  EXPECT_EQ(reqs[1].key, "session");
  EXPECT_EQ(reqs[1].authorization, "Bearer " + token);
  // The token never shows in the window.
  for (const auto& text : labelTexts(root())) EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(textOf(app.shell.status), "") << "nothing to warn about";
}

// The code is used up once redeemed: when the settings cannot be written,
// the connect still goes on with the token in memory, and once the shell is
// up the status line says that the settings were not saved, and why.
TEST_F(Connect, AFailedSaveAfterPairingStillConnectsAndSaysSo) {
  // A file where the settings folder belongs (the tests run as root, whom
  // permissions would not stop).
  std::filesystem::create_directories(home.dir() / "config");
  std::ofstream(home.dir() / "config" / "tidewhistle-desktop") << "kein Ordner";
  svc.on("redeem", okJSON(R"("token":"tok-ungespeichert")"));
  svc.scriptConnected();
  startApp(configFor());
  typeAndPair("CODE-1");
  ASSERT_TRUE(waitForShell());
  ASSERT_NE(app.shell.status, nullptr);
  const std::string shown = textOf(app.shell.status);
  EXPECT_TRUE(shown.starts_with("Einstellungen konnten nicht gespeichert werden: " +
                                (home.dir() / "config" / "tidewhistle-desktop").string() + ": "))
      << shown;
  EXPECT_TRUE(hasClass(app.shell.status, "danger"));
  EXPECT_EQ(shown.find("tok-ungespeichert"), std::string::npos);
  EXPECT_EQ(svc.requests().at(1).authorization, "Bearer tok-ungespeichert");
  EXPECT_EQ(app.cfg.Token, "tok-ungespeichert");

  // Shown once: a later connect of the same run has nothing to repeat.
  tw::app::connect(app);
  ASSERT_TRUE(pumpUntil([&] { return svc.count("manifest") == 2; }));
  ASSERT_TRUE(waitForShell());
  EXPECT_EQ(textOf(app.shell.status), "");
}

TEST_F(Connect, ASecondPairingResultNeitherTouchesTheOldScreenNorConnectsAgain) {
  svc.on("redeem", Reply{200, R"({"ok":true,"token":"t1"})", "both"});
  svc.scriptConnected();
  startApp(configFor());
  typeAndPair("A");
  gtk_button_clicked(GTK_BUTTON(findButton(root(), "Desktop koppeln")));
  ASSERT_TRUE(pumpUntil([&] { return svc.count("redeem") == 2; }));
  svc.open("both");
  ASSERT_TRUE(waitForShell());
  ASSERT_TRUE(settle());
  pumpFor(100ms);
  EXPECT_EQ(svc.count("session"), 1U);
  EXPECT_EQ(svc.count("manifest"), 1U);
  EXPECT_NE(findLabel(root(), "Kanal Eins"), nullptr);
}

// The proxy read at start carries every request of the clients the window
// makes (pairing, connecting again), whatever the environment says by then:
// GTK changes it while it starts, and reading it off the main thread races.
TEST_F(Connect, PairingAndConnectingUseTheProxyReadAtStart) {
  // The service lies outside, behind a company's proxy; svc plays the proxy.
  const std::string outside = "http://dienst.tidewhistle-test.invalid";
  tw::core::Config cfg;
  cfg.BaseURL = outside;
  storeConfig(cfg);
  svc.on("redeem", okJSON(R"("token":"tok-proxy")"));
  svc.scriptConnected();
  tw::app::StartInput input{tw::core::configPath(), {}, nullptr};
  input.network.httpProxy = svc.url();
  // Since the start, the environment names a proxy that is not there.
  struct ProxyVariable {
    ProxyVariable() {
      const std::string gone = "http://127.0.0.1:" + std::to_string(closedPort());
      ::setenv("http_proxy", gone.c_str(), 1);
    }
    ~ProxyVariable() { ::unsetenv("http_proxy"); }
  } changed;

  tw::app::adoptEarlyStart(app, tw::app::startEarly(tw::app::kAppID, input).get());
  tw::app::init(app);
  typeAndPair("CODE-1");
  ASSERT_TRUE(waitForShell()) << ::testing::PrintToString(labelTexts(root()));
  tw::app::connect(app);
  ASSERT_TRUE(pumpUntil([&] { return svc.count("manifest") == 2; }));
  ASSERT_TRUE(waitForShell()) << ::testing::PrintToString(labelTexts(root()));
  std::vector<std::string> keys;
  for (const auto& r : svc.requests()) {
    keys.push_back(r.key);
    EXPECT_TRUE(r.target.starts_with(outside + "/api/desktop-v2.php")) << r.target;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"redeem", "session", "manifest", "section:overview",
                                            "session", "manifest", "section:overview"}));
}

struct ConnectCase {
  const char* name;
  std::function<void(ScriptedService&)> script;
  bool offline;  // the base URL points at a closed port
  bool refused;  // the service said no: token cleared, pairing shown
  const char* message;
  std::string base = {};  // another server than the scripted service
};

TEST_F(Connect, OnlyARefusalForgetsTheTokenOtherFailuresOfferReconnect) {
  // A proxy or web firewall in front of the service answers with its own page.
  RawServer proxy([](const RawRequest&) {
    return rawResponse(403,
                       "<html>\r\n<head><title>403 Forbidden</title></head>\r\n<body>\r\n"
                       "<center><h1>403 Forbidden</h1></center>\r\n</body>\r\n</html>\r\n");
  });
  // The service moved to another host: the old address redirects there, the
  // token stays behind, and the new host answers 401 in the service's words.
  RawServer moved([](const RawRequest& r) {
    const std::string host = r.header("Host").value_or("");
    if (host.starts_with("localhost:")) {
      return rawResponse(401, R"({"ok":false,"error":"Nicht angemeldet"})");
    }
    const std::string line = r.requestLine();
    const std::string target = line.substr(4, line.rfind(' ') - 4);  // after "GET "
    return rawResponse(301, "",
                       {"Location: http://localhost:" + host.substr(host.find(':') + 1) + target});
  });
  const std::vector<ConnectCase> cases = {
      {"session 401", [](auto& s) { s.on("session", failJSON(401, "Token ungültig")); }, false,
       true, ""},
      {"session 403", [](auto& s) { s.on("session", failJSON(403, "gesperrt")); }, false, true, ""},
      {"session ok false",
       [](auto& s) {
         s.on("session", Reply{200, R"({"ok":false,"error":"widerrufen"})"});
       },
       false, true, ""},
      {"manifest 401",
       [](auto& s) {
         s.scriptConnected();
         s.on("manifest", failJSON(401, "abgelaufen"));
       },
       false, true, ""},
      {"session 500",
       [](auto& s) {
         s.on("session", Reply{500, "Wartung"});
       },
       false, false, "Verbindung fehlgeschlagen: HTTP 500: Wartung"},
      {"unreadable reply",
       [](auto& s) {
         s.on("session", Reply{200, "<html>Portal</html>"});
       },
       false, false, nullptr},
      {"offline", [](auto&) {}, true, false, nullptr},
      {"403 page of a proxy", [](auto&) {}, false, false,
       "Verbindung fehlgeschlagen: HTTP 403: 403 Forbidden", proxy.base()},
      {"401 after a move to another host", [](auto&) {}, false, false,
       "Verbindung fehlgeschlagen: HTTP 401: Nicht angemeldet", moved.base()},
  };
  std::string closedURL;
  {
    ScriptedService gone;
    closedURL = gone.url();
  }
  std::vector<std::unique_ptr<tw::app::App>> apps;  // one window per case
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto svcCase = std::make_unique<ScriptedService>();
    c.script(*svcCase);
    tw::core::Config cfg;
    cfg.BaseURL = c.offline ? closedURL : !c.base.empty() ? c.base : svcCase->url();
    cfg.Token = "stored-token";
    storeConfig(cfg);
    auto& a = *apps.emplace_back(std::make_unique<tw::app::App>());
    a.cfg = cfg;
    tw::app::init(a);
    EXPECT_NE(findLabel(a.root, "Verbindung zu Tidewhistle …"), nullptr);
    if (c.refused) {
      ASSERT_TRUE(pumpUntil([&] { return findLabel(a.root, "Desktop verbinden") != nullptr; }));
      EXPECT_EQ(writtenSettings().Token, "");
      EXPECT_EQ(a.cfg.Token, "");
      EXPECT_NE(findLabel(a.root, ""), nullptr);  // the error label is empty
      EXPECT_EQ(findLabelStartingWith(a.root, "Kopplung fehlgeschlagen"), nullptr);
    } else {
      ASSERT_TRUE(pumpUntil(
          [&] { return findLabelStartingWith(a.root, "Verbindung fehlgeschlagen: ") != nullptr; }));
      GtkWidget* msg = findLabelStartingWith(a.root, "Verbindung fehlgeschlagen: ");
      if (c.message) {
        EXPECT_EQ(textOf(msg), c.message);
      }
      EXPECT_GT(textOf(msg).size(), std::string("Verbindung fehlgeschlagen: ").size());
      EXPECT_TRUE(hasClass(msg, "danger"));
      EXPECT_NE(findButton(a.root, "Erneut verbinden"), nullptr);
      EXPECT_NE(findButton(a.root, "Neu koppeln"), nullptr);
      EXPECT_EQ(writtenSettings().Token, "stored-token");
    }
    svcCase->releaseAll();
    ASSERT_TRUE(settle());
    gtk_widget_destroy(a.win);
    a.win = nullptr;
  }
}

TEST_F(Connect, ReconnectAndRepairFromTheErrorScreen) {
  svc.on("session", Reply{502, "Gateway"});
  storeConfig(configFor("stored-token"));
  startApp(configFor("stored-token"));
  ASSERT_TRUE(waitForLabel("Verbindung fehlgeschlagen: HTTP 502: Gateway"));

  // The service is back: "Erneut verbinden" connects with the kept token.
  svc.scriptConnected();
  gtk_button_clicked(GTK_BUTTON(findButton(root(), "Erneut verbinden")));
  ASSERT_TRUE(waitForShell());
  EXPECT_EQ(svc.requests().back().authorization, "Bearer stored-token");
  // The error screen's own attempt went with it: nothing connects again.
  pumpFor(2500ms);
  EXPECT_EQ(svc.count("session"), 2U);
  EXPECT_EQ(app.screen, tw::app::Screen::Shell);
}

TEST_F(Connect, RepairFromTheErrorScreenAsksFirst) {
  storeConfig(configFor("stored-token"));
  svc.on("session", Reply{500, "kaputt"});
  startApp(configFor("stored-token"));
  ASSERT_TRUE(waitForLabel("Verbindung fehlgeschlagen: HTTP 500: kaputt"));
  const std::string question =
      "Kopplung wirklich lösen? Danach brauchst du einen neuen Code aus dem Web-Dashboard.";
  auto visible = [&](std::string_view text) {
    GtkWidget* w = findLabel(root(), text);
    return w && gtk_widget_is_visible(w);
  };
  EXPECT_FALSE(visible(question));

  // "Abbrechen": the token stays, and so does the screen with its buttons.
  gtk_button_clicked(GTK_BUTTON(findButton(root(), "Neu koppeln")));
  EXPECT_TRUE(visible(question));
  EXPECT_FALSE(gtk_widget_is_visible(findButton(root(), "Erneut verbinden")));
  const std::size_t sessions = svc.count("session");
  // While the question stands, no attempt of its own replaces the screen.
  pumpFor(2500ms);
  EXPECT_TRUE(visible(question));
  EXPECT_EQ(svc.count("session"), sessions);
  GtkWidget* cancel = findButton(root(), "Abbrechen");
  ASSERT_NE(cancel, nullptr);
  gtk_button_clicked(GTK_BUTTON(cancel));
  EXPECT_FALSE(visible(question));
  EXPECT_TRUE(gtk_widget_is_visible(findButton(root(), "Erneut verbinden")));
  EXPECT_EQ(app.cfg.Token, "stored-token");
  EXPECT_EQ(writtenSettings().Token, "stored-token");
  EXPECT_EQ(app.screen, tw::app::Screen::ConnectError);

  // Asked again and confirmed: the pairing is gone.
  gtk_button_clicked(GTK_BUTTON(findButton(root(), "Neu koppeln")));
  std::vector<GtkWidget*> confirm;
  for (GtkWidget* w : descendants(root())) {
    if (GTK_IS_BUTTON(w) && textOf(w) == "Neu koppeln" && gtk_widget_is_visible(w)) {
      confirm.push_back(w);
    }
  }
  ASSERT_EQ(confirm.size(), 1U) << "only the question's button is shown";
  gtk_button_clicked(GTK_BUTTON(confirm[0]));
  EXPECT_NE(findLabel(root(), "Desktop verbinden"), nullptr);
  EXPECT_EQ(writtenSettings().Token, "");
}

// A settings file with a typo: the pairing screen says why it asks to pair,
// and the file is kept as desktop.json.bad (owner-only) before the first save
// replaces it.
TEST_F(Connect, UnreadableSettingsAreShownOnThePairingScreenAndKept) {
  const std::string broken = R"({"base_url": "https://svc.example", "voice_enabled": tru})";
  const std::string file = home.configFile().string();
  std::filesystem::create_directories(home.configFile().parent_path());
  std::ofstream(file, std::ios::binary) << broken;
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // As the entry starts: the path and the environment read here, the file on
  // the start-up thread.
  tw::app::StartInput input{tw::core::configPath(), tw::core::ReadNetworkEnvironment(), nullptr};
  tw::app::adoptEarlyStart(app, tw::app::startEarly(tw::app::kAppID, input).get());
  tw::app::init(app);
  GtkWidget* problem =
      findLabelStartingWith(root(), "Einstellungen konnten nicht gelesen werden: " + file + ": ");
  ASSERT_NE(problem, nullptr) << ::testing::PrintToString(labelTexts(root()));
  EXPECT_TRUE(hasClass(problem, "danger"));
  EXPECT_EQ(app.cfg.BaseURL, tw::core::kDefaultBaseURL);

  const std::string bad = file + ".bad";
  EXPECT_EQ(slurp(bad), broken);
  struct stat st {};
  ASSERT_EQ(::stat(bad.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Pairing again saves over the file; the copy stays as it was.
  app.cfg.Token = "neu";
  bool saved = false;
  tw::app::saveSettings(app, [&](bool written) { saved = written; });
  ASSERT_TRUE(pumpUntil([&] { return saved; }));
  EXPECT_NE(home.read(), broken);
  EXPECT_EQ(slurp(bad), broken);
  EXPECT_EQ(writtenSettings().Token, "neu");

  // A pairing screen shown later (the next connect that fails) has no such
  // message any more.
  tw::app::renderPairing(app);
  EXPECT_EQ(findLabelStartingWith(root(), "Einstellungen konnten"), nullptr);
}

// When no copy of the unreadable file can be kept (here a folder stands where
// the copy goes), saves leave the file as it is and say why, until the way is
// free.
TEST_F(Connect, UnreadableSettingsWithoutACopyAreNotReplaced) {
  const std::string broken = R"({"base_url": "https://svc.example", "voice_enabled": tru})";
  const std::string file = home.configFile().string();
  const std::string bad = file + ".bad";
  std::filesystem::create_directories(bad + "/im Weg");
  std::ofstream(file, std::ios::binary) << broken;

  tw::app::StartInput input{tw::core::configPath(), tw::core::ReadNetworkEnvironment(), nullptr};
  tw::app::adoptEarlyStart(app, tw::app::startEarly(tw::app::kAppID, input).get());
  tw::app::init(app);
  auto save = [&] {
    std::optional<bool> written;
    tw::app::saveSettings(app, [&](bool w) { written = w; });
    EXPECT_TRUE(pumpUntil([&] { return written.has_value(); }));
    return written.value_or(true);
  };

  app.cfg.Token = "neu";
  EXPECT_FALSE(save());
  EXPECT_EQ(home.read(), broken);
  const std::string said = "Einstellungen konnten nicht gespeichert werden: " + file;
  EXPECT_TRUE(app.pendingWarning.starts_with(said)) << app.pendingWarning;
  EXPECT_NE(app.pendingWarning.find(bad), std::string::npos) << app.pendingWarning;

  std::filesystem::remove_all(bad);
  EXPECT_TRUE(save());
  EXPECT_EQ(home.read().find("tru}"), std::string::npos);
  EXPECT_EQ(writtenSettings().Token, "neu");
  std::ifstream in(bad, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), broken);
  EXPECT_EQ(app.pendingWarning, "");
}

}  // namespace
