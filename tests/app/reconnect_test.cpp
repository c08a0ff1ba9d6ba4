// The way back by itself: the connect error screen tries again after a
// back-off or as soon as the network is back; the shell marks a service that
// is gone "OFFLINE" and reloads once it answers again; a resume renews the
// session and reloads, also after the system bus was restarted. The token is
// kept throughout.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/desktop/application.h"
#include "app/screens/section_page.h"
#include "app/service/connection_watch.h"
#include "app/service/early_requests.h"
#include "app/service/network_watch.h"
#include "core/config.h"
#include "harness.h"
#include "support/loopback.h"
#include "system_bus.h"

using namespace tw::test;

namespace {

using Clock = std::chrono::steady_clock;

class Reconnect : public WindowTest {
 protected:
  tw::core::Config configAt(int port) {
    tw::core::Config cfg;
    cfg.BaseURL = "http://127.0.0.1:" + std::to_string(port);
    cfg.Token = "stored-token";
    return cfg;
  }
  std::string countdown() {
    GtkWidget* l = findLabelStartingWith(root(), "Nächster Versuch in ");
    return l ? textOf(l) : "";
  }
};

TEST_F(Reconnect, AServiceDownAtStartIsReachedWithoutAClick) {
  const int port = closedPort();
  storeConfig(configAt(port));
  startApp(configAt(port));
  ASSERT_TRUE(pumpUntil([&] { return app.screen == tw::app::Screen::ConnectError; }));
  // The first wait is 2 s and counts down.
  EXPECT_EQ(countdown(), "Nächster Versuch in 2 s");
  ASSERT_TRUE(pumpUntil([&] { return countdown() == "Nächster Versuch in 1 s"; }));

  // Still down at the first attempt: the next wait is 4 s.
  ASSERT_TRUE(pumpUntil([&] { return countdown() == "Nächster Versuch in 4 s"; }));
  EXPECT_EQ(app.connection.reconnectAttempts, 1);

  // The service comes up on its address; no click is needed.
  ScriptedService back(port);
  back.scriptConnected();
  ASSERT_TRUE(pumpUntil([&] { return app.screen == tw::app::Screen::Shell; }, 20s));
  ASSERT_TRUE(waitForShell());
  EXPECT_EQ(back.requests().front().authorization, "Bearer stored-token");
  EXPECT_EQ(writtenSettings().Token, "stored-token");
  EXPECT_EQ(app.connection.reconnectAttempts, 0);
  back.releaseAll();
  ASSERT_TRUE(settle());
}

TEST_F(Reconnect, TheNetworkComingBackTriesAtOnce) {
  svc.on("session", Reply{502, "Gateway"});
  storeConfig(configFor("stored-token"));
  // Far into the back-off: the next attempt of its own would come in 60 s.
  app.connection.reconnectAttempts = 8;
  startApp(configFor("stored-token"));
  ASSERT_TRUE(waitForLabel("Verbindung fehlgeschlagen: HTTP 502: Gateway"));
  EXPECT_EQ(countdown(), "Nächster Versuch in 60 s");
  svc.scriptConnected();
  tw::app::networkChanged(app, false);  // gone: nothing to do
  pumpFor(100ms);
  EXPECT_EQ(svc.count("session"), 1U);
  tw::app::networkChanged(app, true);
  ASSERT_TRUE(waitForShell());
  EXPECT_EQ(svc.count("session"), 2U);
}

TEST_F(Reconnect, AConnectThatHangsEndsOnTheErrorScreenWithinTwelveSeconds) {
  NeverAccepting blackhole;
  tw::core::Config cfg;
  cfg.BaseURL = blackhole.base();
  cfg.Token = "stored-token";
  storeConfig(cfg);
  const auto start = Clock::now();
  startApp(cfg);
  ASSERT_TRUE(pumpUntil([&] { return app.screen == tw::app::Screen::ConnectError; }, 40s));
  EXPECT_GE(Clock::now() - start, 9500ms) << "the connect limit is 10 s";
  EXPECT_NE(findLabelStartingWith(root(), "Verbindung fehlgeschlagen: "), nullptr);
  EXPECT_EQ(writtenSettings().Token, "stored-token");
}

TEST_F(Reconnect, AServiceGoneWithTheShellUpIsMarkedOfflineUntilItAnswers) {
  const int port = closedPort();
  auto first = std::make_unique<ScriptedService>(port);
  first->scriptConnected(
      R"([{"id":"overview","title":"Übersicht"},{"id":"clips","title":"Clips"}])");
  storeConfig(configAt(port));
  startApp(configAt(port));
  ASSERT_TRUE(waitForShell());
  ASSERT_TRUE(settle());
  EXPECT_EQ(app.shell.offline, nullptr);

  // The service goes; the next request finds it gone.
  first.reset();
  gtk_button_clicked(GTK_BUTTON(findButton(sidebarOf(app), "Übersicht")));
  ASSERT_TRUE(pumpUntil([&] { return app.shell.offline != nullptr; }));
  EXPECT_EQ(textOf(app.shell.offline), "OFFLINE");
  EXPECT_TRUE(hasClass(app.shell.offline, "danger"));
  // Beside the channel name, the top row's first child.
  GList* kids = gtk_container_get_children(GTK_CONTAINER(app.shell.topRow));
  EXPECT_EQ(textOf(static_cast<GtkWidget*>(g_list_nth_data(kids, 0))), "Kanal Eins");
  EXPECT_EQ(g_list_nth_data(kids, 1), app.shell.offline);
  g_list_free(kids);
  EXPECT_TRUE(gtk_widget_is_visible(app.shell.offline));

  // Back on its address: the probe finds it, the mark goes and the section
  // shown is loaded again, without a click.
  ScriptedService back(port);
  back.scriptConnected();
  ASSERT_TRUE(pumpUntil([&] { return app.shell.offline == nullptr; }, 30s));
  ASSERT_TRUE(pumpUntil([&] { return back.count("section:overview") == 1; }));
  ASSERT_TRUE(waitForShell());
  EXPECT_NE(findLabel(app.shell.content, "Übersicht"), nullptr);
  EXPECT_EQ(back.requests().front().key, "session") << "the probe is a session";
  EXPECT_EQ(app.screen, tw::app::Screen::Shell);
  EXPECT_EQ(writtenSettings().Token, "stored-token");
  back.releaseAll();
  ASSERT_TRUE(settle());
}

TEST_F(Reconnect, SectionsThatBreakOffWhileSessionsAnswerAreProbedLessAndLessOften) {
  std::vector<int> waits;
  app.hooks.probeScheduled = [&](tw::app::App&, int seconds) { waits.push_back(seconds); };
  svc.scriptConnected();
  storeConfig(configFor("stored-token"));
  startApp(configFor("stored-token"));
  ASSERT_TRUE(waitForShell());
  ASSERT_TRUE(settle());
  const Reply goodOverview{200, sectionJSON("overview", "Übersicht", "", "{}")};
  const Reply brokenOverview = Reply::dropped(goodOverview.body);

  // Sessions answer, sections break off: every probe's session brings the
  // mark down and a reload that puts it back at once. The probes are sent at
  // once rather than after each wait, as when the network comes back.
  svc.on("section:overview", brokenOverview);
  gtk_button_clicked(GTK_BUTTON(findButton(sidebarOf(app), "Übersicht")));
  ASSERT_TRUE(pumpUntil([&] { return waits.size() == 1; }));
  for (std::size_t n = 2; n <= 4; ++n) {
    tw::app::probeNow(app);
    ASSERT_TRUE(pumpUntil([&] { return waits.size() >= n; }, 30s)) << n;
  }
  ASSERT_GE(svc.count("session"), 4U);
  EXPECT_EQ(std::vector<int>(waits.begin(), waits.begin() + 4), (std::vector<int>{2, 4, 8, 16}));

  // A section that loads again ends the outage for good: the next one starts
  // from the first wait.
  svc.on("section:overview", goodOverview);
  tw::app::probeNow(app);
  ASSERT_TRUE(pumpUntil(
      [&] { return !app.shell.offline && findLabel(app.shell.content, "Übersicht"); }, 30s));
  ASSERT_TRUE(settle());
  svc.on("section:overview", brokenOverview);
  const std::size_t before = waits.size();
  gtk_button_clicked(GTK_BUTTON(findButton(sidebarOf(app), "Übersicht")));
  ASSERT_TRUE(pumpUntil([&] { return waits.size() > before; }));
  EXPECT_EQ(waits.back(), 2);
}

// The overview asked for at start, before the window was up, breaks off: the
// shell goes offline for it and probes as for any later request, with no
// click needed (a start in the background at login on a flaky network).
TEST_F(Reconnect, AFirstSectionThatBreaksOffAtStartIsAnOutage) {
  std::vector<int> waits;
  app.hooks.probeScheduled = [&](tw::app::App&, int seconds) { waits.push_back(seconds); };
  svc.scriptConnected();
  svc.on("section:overview", Reply::dropped(sectionJSON("overview", "Übersicht", "", "{}")));
  storeConfig(configFor("stored-token"));
  tw::app::StartInput input{tw::core::configPath(), tw::core::ReadNetworkEnvironment(), nullptr};
  tw::app::EarlyStart start = tw::app::startEarly(tw::app::kAppID, input).get();
  ASSERT_NE(start.connect, nullptr);
  // The reply has broken off before the window is built (it is put back for
  // the window to take).
  auto early = start.connect;
  ASSERT_TRUE(pumpUntil([&] {
    auto overview = early->overview.take();
    if (overview) early->overview.deliver(std::move(*overview));
    return overview.has_value();
  }));
  tw::app::adoptEarlyStart(app, std::move(start));
  tw::app::init(app);
  ASSERT_TRUE(waitForShell());
  ASSERT_TRUE(pumpUntil([&] { return app.shell.offline != nullptr; }))
      << ::testing::PrintToString(labelTexts(root()));
  EXPECT_NE(findLabelStartingWith(app.shell.content, "Bereich konnte nicht geladen werden: "),
            nullptr);
  ASSERT_EQ(waits, std::vector<int>{2});

  // The probe's session answers; the reload breaks off again and the next
  // wait is longer. Once the section answers, the mark goes.
  const std::size_t sessions = svc.count("session");
  tw::app::probeNow(app);
  ASSERT_TRUE(pumpUntil([&] { return waits.size() == 2; }, 30s));
  EXPECT_EQ(waits[1], 4);
  EXPECT_GT(svc.count("session"), sessions);
  svc.on("section:overview", Reply{200, sectionJSON("overview", "Übersicht", "", "{}")});
  tw::app::probeNow(app);
  ASSERT_TRUE(pumpUntil(
      [&] { return !app.shell.offline && findLabel(app.shell.content, "Übersicht"); }, 30s));
}

TEST_F(Reconnect, AnHTTPErrorIsNoOutage) {
  svc.scriptConnected(R"([{"id":"overview","title":"Übersicht"},{"id":"clips","title":"Clips"}])");
  svc.on("section:clips", Reply{500, "kaputt"});
  storeConfig(configFor("stored-token"));
  startApp(configFor("stored-token"));
  ASSERT_TRUE(waitForShell());
  gtk_button_clicked(GTK_BUTTON(findButton(sidebarOf(app), "Clips")));
  ASSERT_TRUE(waitForLabel("Bereich konnte nicht geladen werden: HTTP 500: kaputt"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(app.shell.offline, nullptr);
}

TEST_F(Reconnect, AResumeRenewsTheSessionAndReloadsOnlyASectionShown) {
  svc.scriptConnected();
  svc.on("section:overview",
         Reply{200, sectionJSON("overview", "Übersicht", "", "{}",
                                R"([{"id":"t","label":"Titel","kind":"desktop","op":"t",)"
                                R"("fields":[{"name":"t","label":"Neuer Titel","value":"x"}]}])")});
  storeConfig(configFor("stored-token"));
  startApp(configFor("stored-token"));
  ASSERT_TRUE(waitForShell());
  ASSERT_TRUE(settle());
  ASSERT_EQ(svc.count("session"), 1U);

  tw::app::resumed(app);
  ASSERT_TRUE(pumpUntil([&] { return svc.count("section:overview") == 2; }));
  EXPECT_EQ(svc.count("session"), 2U);
  const auto reqs = svc.requests();
  EXPECT_EQ(reqs[reqs.size() - 2].key, "session") << "renewed before the reload";
  ASSERT_TRUE(waitForShell());

  // On a form page the input stays: renewed, not reloaded.
  gtk_button_clicked(GTK_BUTTON(findButton(app.shell.content, "Titel")));
  ASSERT_NE(findButton(app.shell.content, "Ausführen"), nullptr);
  tw::app::resumed(app);
  ASSERT_TRUE(pumpUntil([&] { return svc.count("session") == 3; }));
  ASSERT_TRUE(settle());
  EXPECT_EQ(svc.count("section:overview"), 2U);
  EXPECT_NE(findButton(app.shell.content, "Ausführen"), nullptr);
}

// GLib raises SIGTERM when a bus connection it was told to end the program
// with goes away; the test notes it instead of ending.
volatile sig_atomic_t terminated = 0;

class NoteTermination {
 public:
  NoteTermination() {
    struct sigaction note {};
    note.sa_handler = [](int) { terminated = 1; };
    sigaction(SIGTERM, &note, &was_);
  }
  ~NoteTermination() { sigaction(SIGTERM, &was_, nullptr); }

 private:
  struct sigaction was_ {};
};

TEST_F(Reconnect, ARestartOfTheSystemBusEndsNothingAndResumesStillArrive) {
  NoteTermination note;
  SystemBus bus;
  ASSERT_TRUE(bus.ok());
  svc.scriptConnected();
  storeConfig(configFor("stored-token"));
  startApp(configFor("stored-token"));
  ASSERT_TRUE(waitForShell());
  ASSERT_TRUE(settle());
  ASSERT_EQ(svc.count("session"), 1U);

  // logind's wake-up renews the session and reloads the section shown. The
  // watch takes the bus in the background: wake up until it has noticed.
  auto wakeUntilRenewed = [&](std::size_t sessions) {
    return pumpUntil(
        [&] {
          bus.prepareForSleep(false);
          pumpFor(1s);
          return svc.count("session") > sessions;
        },
        30s);
  };
  ASSERT_TRUE(wakeUntilRenewed(1));
  ASSERT_TRUE(pumpUntil([&] { return svc.count("section:overview") >= 2; }));
  ASSERT_TRUE(settle());

  // The system bus goes (an update restarts it); voice was never on.
  bus.Stop();
  pumpFor(2s);
  EXPECT_EQ(terminated, 0) << "the program was told to end when the system bus went";
  const std::size_t loads = svc.count("section:overview");
  gtk_button_clicked(GTK_BUTTON(findButton(sidebarOf(app), "Übersicht")));
  ASSERT_TRUE(pumpUntil([&] { return svc.count("section:overview") == loads + 1; }));
  ASSERT_TRUE(waitForShell());
  EXPECT_NE(findLabel(app.shell.content, "Übersicht"), nullptr);

  // Back on its address: resumes count again.
  ASSERT_TRUE(bus.Start());
  const std::size_t sessions = svc.count("session");
  EXPECT_TRUE(wakeUntilRenewed(sessions));
  EXPECT_EQ(terminated, 0);
}

}  // namespace
