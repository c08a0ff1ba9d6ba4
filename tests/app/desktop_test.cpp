// The program as a desktop application, each test in a desktop session of its
// own: D-Bus actions as a desktop shortcut sends them, notifications received
// by a stand-in of the desktop's notification service, and one instance.
#include "desktop.h"

#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/desktop/background_mode.h"
#include "app/service/connect_flow.h"
#include "app/voice_control/voice_switch.h"
#include "form_fixture.h"
#include "stand_ins/opener.h"
#include "support/fake_whisper.h"

using namespace tw::test;

namespace {

struct Note {
  std::string summary, body;
};

std::vector<Note> notes(const PrivateDesktop& d) {
  std::vector<Note> out;
  for (const auto& line : d.notifications()) {
    const auto a = line.find('\t');
    const auto b = line.find('\t', a + 1);
    out.push_back({line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return out;
}

class Desktop : public DesktopTest {
 protected:
  // Connected, with "Im Hintergrund weiterlaufen" on and clips answered
  // "Clip eins".
  void startRunningOn() {
    svc.scriptConnected();
    svc.on("execute:create_clip", okJSON(R"("message":"Clip eins")"));
    tw::core::Config cfg = configFor("stored-token");
    cfg.RunInBackground = true;
    startApplication(cfg);
    ASSERT_TRUE(waitForShell());
  }
};

TEST_F(Desktop, ClipActionMakesOneClipAndNotifiesOnlyWhileTheWindowIsInTheBackground) {
  ASSERT_TRUE(desktop.startNotifications());
  svc.scriptConnected();
  startApplication(configFor("stored-token"));
  ASSERT_TRUE(waitForShell());

  struct Step {
    bool focused;
    Reply reply;
    std::string status;
  };
  const Step steps[] = {
      {false, okJSON(R"("message":"Clip eins")"), "Clip eins"},
      {true, okJSON(R"("message":"Clip zwei")"), "Clip zwei"},
      {false, Reply{200, R"({"ok":false,"error":"Kein Livestream"})"},
       "Clip fehlgeschlagen: Kein Livestream"},
  };
  std::size_t clips = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.status);
    ASSERT_TRUE(step.focused ? focusWindow(app) : focusAway(app));
    svc.on("execute:create_clip", step.reply);
    ASSERT_EQ(runAction("clip"), 0);
    ++clips;
    // One request per action, as the top-bar button sends it, and the same
    // texts in the status line.
    ASSERT_TRUE(pumpUntil([&] {
      return svc.count("execute:create_clip") == clips && textOf(app.shell.status) == step.status;
    }));
    EXPECT_EQ(svc.requests().back().params["source"], "desktop");
    EXPECT_TRUE(gtk_widget_get_sensitive(app.shell.clipBtn));
  }
  // The bus keeps the order of one sender's messages: once the last one is
  // there, the one for the focused window would have been too.
  ASSERT_TRUE(pumpUntil([&] { return notes(desktop).size() >= 2; }));
  settle();
  const auto got = notes(desktop);
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].summary, "Clip erstellt");
  EXPECT_EQ(got[0].body, "Clip eins");
  EXPECT_EQ(got[1].summary, "Clip fehlgeschlagen");
  EXPECT_EQ(got[1].body, "Clip fehlgeschlagen: Kein Livestream");
  for (const auto& n : got) EXPECT_EQ(n.body.find("stored-token"), std::string::npos);
}

// A shortcut pressed again and again while the service is slow: one clip.
TEST_F(Desktop, ClipActionsWhileAClipRunsSendNothingMore) {
  svc.scriptConnected();
  svc.on("execute:create_clip", Reply{200, R"({"ok":true,"message":"Clip eins"})", "slow"});
  startApplication(configFor("stored-token"));
  ASSERT_TRUE(waitForShell());
  for (int i = 0; i < 5; ++i) ASSERT_EQ(runAction("clip"), 0);
  ASSERT_TRUE(
      pumpUntil([&] { return textOf(app.shell.status) == "Clip wird bereits erstellt …"; }));
  EXPECT_EQ(svc.count("execute:create_clip"), 1U);
  EXPECT_FALSE(gtk_widget_get_sensitive(app.shell.clipBtn));
  svc.open("slow");
  ASSERT_TRUE(pumpUntil([&] { return textOf(app.shell.status) == "Clip eins"; }));
  ASSERT_TRUE(settle());
  EXPECT_EQ(svc.count("execute:create_clip"), 1U);
  EXPECT_TRUE(gtk_widget_get_sensitive(app.shell.clipBtn));
  // Once the outcome is in, the next action makes the next clip.
  ASSERT_EQ(runAction("clip"), 0);
  ASSERT_TRUE(pumpUntil([&] { return svc.count("execute:create_clip") == 2; }));
}

TEST_F(Desktop, SpokenClipInTheBackgroundIsNotified) {
  ASSERT_TRUE(desktop.startNotifications());
  FakeWhisper whisper;
  whisper.Set("SAY", "Clip erstellen.");
  svc.scriptConnected();
  svc.on("execute:create_clip", okJSON(R"("message":"Clip erstellt: clips.example/v9")"));
  startApplication(configFor("stored-token"));
  ASSERT_TRUE(waitForShell());
  ASSERT_TRUE(focusAway(app));
  tw::app::toggleVoice(app);
  ASSERT_TRUE(pumpUntil([&] { return !notes(desktop).empty(); }, 30s));
  EXPECT_EQ(svc.requests().back().params["source"], "voice");
  const auto got = notes(desktop);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].summary, "Clip erstellt");
  EXPECT_EQ(got[0].body, "Clip erstellt: clips.example/v9");
  EXPECT_EQ(textOf(app.shell.status), got[0].body);
}

// --- notification servers --------------------------------------------------

// The freedesktop server (Plasma, mako, dunst) and GNOME Shell's own
// interface, which GLib prefers whenever it is there.
class NotificationServers : public Desktop,
                            public ::testing::WithParamInterface<PrivateDesktop::Server> {
 protected:
  bool readsMarkup() const { return GetParam() == PrivateDesktop::Server::Freedesktop; }
};

// A clip message from the service goes into the notification as the server
// shows it: escaped for a freedesktop server, which would show markup, follow
// links and load images (local files too); as it is for GNOME Shell, which
// shows a body as plain text (escapes would appear as they are). Either way
// the body is cut short; the status line keeps all.
TEST_P(NotificationServers, AHostileClipMessageFitsTheServerAndIsCut) {
  ASSERT_TRUE(desktop.startNotifications(GetParam()));
  svc.scriptConnected();
  std::string umlauts;
  for (int i = 0; i < 300; ++i) umlauts += "ü";
  const std::string markup =
      R"(<b>Clip</b> & <a href="https://evil.example/">hier</a> <img src="file:///etc/passwd"> )";
  std::string json = markup;
  for (std::size_t at = 0; (at = json.find('"', at)) != std::string::npos; at += 2) {
    json.insert(at, "\\");
  }
  svc.on("execute:create_clip", okJSON(R"("message":")" + json + umlauts + "\""));
  startApplication(configFor("stored-token"));
  ASSERT_TRUE(waitForShell());
  ASSERT_TRUE(focusAway(app));
  ASSERT_EQ(runAction("clip"), 0);
  ASSERT_TRUE(pumpUntil([&] { return !notes(desktop).empty(); }));
  const auto got = notes(desktop);
  ASSERT_EQ(got.size(), 1U);
  // 86 characters of markup, 113 of the umlauts: 199, and the ellipsis.
  std::string cut;
  for (int i = 0; i < 113; ++i) cut += "ü";
  const std::string escaped =
      R"(&lt;b&gt;Clip&lt;/b&gt; &amp; &lt;a href="https://evil.example/"&gt;hier&lt;/a&gt; )"
      R"(&lt;img src="file:///etc/passwd"&gt; )";
  EXPECT_EQ(got[0].body, (readsMarkup() ? escaped : markup) + cut + "…");
  EXPECT_EQ(textOf(app.shell.status), markup + umlauts);
}

// A click on a notification, or on its entry in the desktop's list, brings
// the hidden window back, and the activation token of the click reaches the
// window, so that the desktop lets it take the focus.
TEST_P(NotificationServers, AClickOnANotificationBringsTheWindowWithTheClicksToken) {
  ASSERT_TRUE(desktop.startNotifications(GetParam()));
  ASSERT_NO_FATAL_FAILURE(startRunningOn());
  ASSERT_TRUE(pressKey(app.win, GDK_KEY_w, GDK_CONTROL_MASK));
  ASSERT_TRUE(pumpUntil([&] { return !gtk_widget_get_mapped(app.win); }));
  ASSERT_EQ(runAction("clip"), 0);
  ASSERT_TRUE(pumpUntil([&] { return desktop.notificationID("Clip erstellt") != 0; }));
  EXPECT_TRUE(desktop.notificationButtons("Clip erstellt").starts_with("default=;"));

  ASSERT_TRUE(desktop.clickNotification(desktop.notificationID("Clip erstellt"), "default",
                                        "tw-click-token"));
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(app.win) == TRUE; }));
  const unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(app.win));
  EXPECT_TRUE(pumpUntil([&] { return windowStartupID(xid) == "tw-click-token"; }))
      << windowStartupID(xid);
}

// The server the first notification goes to is the one GLib finds at that
// moment, not the one there when the window was built: one that went (or
// came) meanwhile must not leave a service's text unescaped for a server
// that reads markup (or escaped for one that shows plain text).
TEST_P(NotificationServers, TheServerIsTheOneThereAtTheFirstNotification) {
  const bool gtkLater = GetParam() == PrivateDesktop::Server::Gtk;
  std::vector<std::string> first{std::string(TW_BINARY_DIR) + "/tests/tw_fake_notifications",
                                 desktop.dir() + "/first.log"};
  if (!gtkLater) first.insert(first.begin() + 1, "--gtk");
  const pid_t atStart = desktop.startStandIn(first);
  ASSERT_GT(atStart, 0);
  svc.scriptConnected();
  const std::string message = R"(Clip <a href=\"https://evil.example/\">hier</a> & <b>fett</b>)";
  svc.on("execute:create_clip", okJSON(R"("message":")" + message + "\""));
  startApplication(configFor("stored-token"));
  ASSERT_TRUE(waitForShell());
  ASSERT_TRUE(settle());
  const char* name = gtkLater ? "org.freedesktop.Notifications" : "org.gtk.Notifications";
  desktop.stopStandIn(atStart);
  ASSERT_TRUE(pumpUntil([&] { return desktop.ownerPid(name) == -1; }));
  ASSERT_TRUE(desktop.startNotifications(GetParam()));

  ASSERT_TRUE(focusAway(app));
  ASSERT_EQ(runAction("clip"), 0);
  ASSERT_TRUE(pumpUntil([&] { return !notes(desktop).empty(); }));
  const std::string plain = R"(Clip <a href="https://evil.example/">hier</a> & <b>fett</b>)";
  const std::string escaped =
      R"(Clip &lt;a href="https://evil.example/"&gt;hier&lt;/a&gt; &amp; &lt;b&gt;fett&lt;/b&gt;)";
  EXPECT_EQ(notes(desktop)[0].body, readsMarkup() ? escaped : plain);
}

// A clip's message with a web address: the notification offers "Clip
// öffnen", which hands the address to the opener, and the status line shows
// the address as a link (escaped: the line reads markup). Without an address
// there is neither.
TEST_P(NotificationServers, AClipsAddressGetsAButtonAndALink) {
  StandInOpener opener;
  ASSERT_TRUE(desktop.startNotifications(GetParam()));
  svc.scriptConnected();
  startApplication(configFor("stored-token"));
  ASSERT_TRUE(waitForShell());
  const std::string address = "https://clips.example/c1?von=stimme&id=<7>";
  const std::string escapedAddress = "https://clips.example/c1?von=stimme&amp;id=&lt;7&gt;";
  struct Case {
    std::string message, address, markup;
  } cases[] = {
      {"Clip erstellt: " + address + ".", address,
       "Clip erstellt: <a href=\"" + escapedAddress + "\">" + escapedAddress + "</a>."},
      {"Clip erstellt: clips.example/d1", "", ""},
      {"Clip erstellt: ftp://clips.example/d2", "", ""},
  };
  std::size_t opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::string json = c.message;
    svc.on("execute:create_clip", okJSON(R"("message":")" + json + "\""));
    ASSERT_TRUE(focusAway(app));
    const std::size_t before = notes(desktop).size();
    ASSERT_EQ(runAction("clip"), 0);
    ASSERT_TRUE(pumpUntil([&] { return notes(desktop).size() == before + 1; }));
    const std::string buttons = desktop.notificationButtons("Clip erstellt");
    EXPECT_EQ(textOf(app.shell.status), c.message);
    if (c.address.empty()) {
      EXPECT_EQ(buttons, "default=;");
      EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(app.shell.status)));
      continue;
    }
    // "<action>=Clip öffnen;" after the click on the notification itself.
    const std::string label = "=Clip öffnen;";
    ASSERT_TRUE(buttons.starts_with("default=;") && buttons.ends_with(label)) << buttons;
    const std::string key = buttons.substr(9, buttons.size() - 9 - label.size());
    ASSERT_TRUE(desktop.clickNotification(desktop.notificationID("Clip erstellt"), key));
    ASSERT_TRUE(pumpUntil([&] { return opener.runs().size() == opened + 1; }));
    EXPECT_EQ(opener.runs().back().at(1), "arg=" + c.address);
    ++opened;

    EXPECT_TRUE(gtk_label_get_use_markup(GTK_LABEL(app.shell.status)));
    EXPECT_EQ(gtk_label_get_label(GTK_LABEL(app.shell.status)), c.markup);
    gboolean handled = FALSE;
    g_signal_emit_by_name(app.shell.status, "activate-link", c.address.c_str(), &handled);
    EXPECT_TRUE(handled) << "the program's opener, not GTK's";
    ASSERT_TRUE(pumpUntil([&] { return opener.runs().size() == opened + 1; }));
    EXPECT_EQ(opener.runs().back().at(1), "arg=" + c.address);
    ++opened;
  }
  pumpFor(200ms);
  EXPECT_EQ(opener.runs().size(), opened);
}

INSTANTIATE_TEST_SUITE_P(FreedesktopAndGnome, NotificationServers,
                         ::testing::Values(PrivateDesktop::Server::Freedesktop,
                                           PrivateDesktop::Server::Gtk),
                         [](const auto& info) {
                           return std::string(
                               info.param == PrivateDesktop::Server::Gtk ? "Gtk" : "Freedesktop");
                         });

// A freedesktop server sends the tokens of clicks on every program's
// notifications to all: the window takes only those of its own, and only for
// the click they came with, not for a show much later.
TEST_F(Desktop, OnlyTheTokenOfAFreshClickOnAnOwnNotificationIsTaken) {
  ASSERT_TRUE(desktop.startNotifications());
  ASSERT_NO_FATAL_FAILURE(startRunningOn());
  auto hide = [&] {
    EXPECT_TRUE(pressKey(app.win, GDK_KEY_w, GDK_CONTROL_MASK));
    EXPECT_TRUE(pumpUntil([&] { return !gtk_widget_get_mapped(app.win); }));
  };
  // A clip, notified: its notification's id.
  auto clip = [&] {
    auto clips = [&] {
      const auto all = notes(desktop);
      return std::count_if(all.begin(), all.end(),
                           [](const Note& n) { return n.summary == "Clip erstellt"; });
    };
    const auto seen = clips();
    EXPECT_EQ(runAction("clip"), 0);
    EXPECT_TRUE(pumpUntil([&] { return clips() > seen; }));
    return desktop.notificationID("Clip erstellt");
  };
  // A click on the notification's body, without a token, shows the window:
  // its startup id then.
  auto clickShows = [&](unsigned id) {
    EXPECT_TRUE(desktop.clickNotification(id, "default"));
    EXPECT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(app.win) == TRUE; }));
    EXPECT_TRUE(settle());
    return windowStartupID(gdk_x11_window_get_xid(gtk_widget_get_window(app.win)));
  };

  // Another program's notification clicked just before.
  hide();
  unsigned id = clip();
  ASSERT_TRUE(desktop.clickNotification(id + 100, "default", "tw-stranger"));
  EXPECT_NE(clickShows(id), "tw-stranger");

  // An own one's token, from a click that showed nothing, a while ago.
  hide();
  id = clip();
  ASSERT_TRUE(desktop.clickNotification(id, "nothing", "tw-old"));
  pumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::microseconds(tw::app::kActivationTokenLife)) +
          500ms);
  EXPECT_NE(clickShows(clip()), "tw-old");
}

// Before the shell is up, an action from outside changes nothing and says why.
TEST_F(Desktop, ActionsBeforeTheShellChangeNothingAndSayWhy) {
  ASSERT_TRUE(desktop.startNotifications());
  FakeWhisper whisper;
  startApplication(configFor(""));  // no token: the pairing screen
  ASSERT_EQ(app.screen, tw::app::Screen::Pairing);

  struct Case {
    const char* screen;
    std::function<void()> show;
    std::string reason;
  };
  const Case cases[] = {
      {"pairing", [] {}, "Tidewhistle ist noch nicht gekoppelt. Bitte zuerst im Fenster koppeln."},
      {"connecting",
       [&] {
         svc.on("session", Reply::hanging());
         app.cfg.Token = "stored-token";
         tw::app::connect(app);
       },
       "Tidewhistle verbindet sich noch mit dem Dienst."},
      {"connection error",
       [&] {
         svc.on("session", failJSON(500, "Wartung"));
         tw::app::connect(app);
         ASSERT_TRUE(pumpUntil([&] { return app.screen == tw::app::Screen::ConnectError; }));
       },
       "Tidewhistle ist nicht verbunden. Bitte im Fenster erneut verbinden."},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.screen);
    c.show();
    GtkWidget* root = app.root;
    ASSERT_EQ(runAction("clip"), 0);
    ASSERT_EQ(runAction("voice"), 0);
    expected += 2;
    ASSERT_TRUE(pumpUntil([&] { return notes(desktop).size() == expected; }));
    const auto got = notes(desktop);
    EXPECT_EQ(got[expected - 2].summary, "Kein Clip erstellt");
    EXPECT_EQ(got[expected - 2].body, c.reason);
    EXPECT_EQ(got[expected - 1].summary, "Sprachsteuerung nicht umgeschaltet");
    EXPECT_EQ(got[expected - 1].body, c.reason);
    // Nothing changed: same screen, no clip request, no recognizer, no switch.
    EXPECT_EQ(app.root, root);
    EXPECT_EQ(svc.count("execute:create_clip"), 0U);
    EXPECT_TRUE(whisper.Runs().empty());
    EXPECT_FALSE(app.cfg.VoiceEnabled);
  }
}

// --- keyboard ----------------------------------------------------------------

using Keyboard = WindowTest;

TEST_F(Keyboard, F5AndCtrlRReloadTheCurrentSection) {
  svc.scriptConnected(
      R"([{"id":"overview","title":"Übersicht"},{"id":"stats","title":"Statistik"}])");
  svc.on("section:stats", Reply{200, sectionJSON("stats", "Statistik", "", R"({"a":1})")});
  startApp(configFor("stored-token"));
  ASSERT_TRUE(waitForShell());
  gtk_button_clicked(GTK_BUTTON(findButton(sidebarOf(app), "Statistik")));
  ASSERT_TRUE(waitForShell());
  const std::pair<guint, GdkModifierType> keys[] = {{GDK_KEY_F5, GdkModifierType(0)},
                                                    {GDK_KEY_r, GDK_CONTROL_MASK}};
  std::size_t loads = svc.count("section:stats");
  for (const auto& [key, mods] : keys) {
    SCOPED_TRACE(gdk_keyval_name(key));
    ASSERT_TRUE(pressKey(app.win, key, mods));
    ++loads;
    ASSERT_TRUE(pumpUntil([&] { return svc.count("section:stats") == loads; }));
    ASSERT_TRUE(waitForShell());
    EXPECT_NE(findLabel(app.shell.content, "Statistik"), nullptr);
  }
  EXPECT_EQ(svc.count("section:overview"), 1U);
}

class KeyboardClose : public DesktopTest, public ::testing::WithParamInterface<guint> {};

TEST_P(KeyboardClose, EndsTheApplication) {
  svc.scriptConnected();
  startApplication(configFor("stored-token"));
  ASSERT_TRUE(waitForShell());
  GtkWidget* win = app.win;
  g_object_add_weak_pointer(G_OBJECT(win), reinterpret_cast<gpointer*>(&win));
  ASSERT_TRUE(pressKey(app.win, GetParam(), GDK_CONTROL_MASK));
  ASSERT_TRUE(pumpUntil([&] { return win == nullptr; }));
  // The window was the application's last: g_application_run would return.
  EXPECT_EQ(gtk_application_get_windows(gapp), nullptr);
  app.win = nullptr;
}

INSTANTIATE_TEST_SUITE_P(CtrlQAndCtrlW, KeyboardClose, ::testing::Values(GDK_KEY_q, GDK_KEY_w),
                         [](const auto& info) { return std::string(gdk_keyval_name(info.param)); });

// Every button of a screen gets the focus at some press of Tab.
TEST_F(Keyboard, TabReachesEveryButton) {
  svc.scriptConnected(
      R"([{"id":"overview","title":"Übersicht"},{"id":"stats","title":"Statistik"}])");
  svc.on("section:overview", Reply{200, sectionJSON("overview", "Übersicht", "Text", R"({"a":1})",
                                                    R"([{"label":"Neu laden","kind":"refresh"},
                                    {"label":"Öffnen","kind":"browser","target":"x"}])")});
  startApp(configFor("stored-token"));
  ASSERT_TRUE(waitForShell());
  std::set<GtkWidget*> buttons;
  for (GtkWidget* w : descendants(app.root)) {
    if (GTK_IS_BUTTON(w) && gtk_widget_is_visible(w) && gtk_widget_is_sensitive(w))
      buttons.insert(w);
  }
  ASSERT_GE(buttons.size(), 7U);  // 2 sections, 3 in the top bar, 2 actions
  std::set<GtkWidget*> reached;
  for (int i = 0; i < 100 && reached.size() < buttons.size(); ++i) {
    ASSERT_TRUE(pressKey(app.win, GDK_KEY_Tab, GdkModifierType(0)));
    pumpFor(5ms);
    if (GtkWidget* f = gtk_window_get_focus(GTK_WINDOW(app.win)); buttons.count(f))
      reached.insert(f);
  }
  for (GtkWidget* b : buttons) EXPECT_TRUE(reached.count(b)) << textOf(b);
}

// --- one instance ---------------------------------------------------------------

const std::string kProgram = std::string(TW_BINARY_DIR) + "/src/app/tidewhistle";

// Recognizer runs (from the stand-in's log) whose process still runs.
std::size_t liveRecognizers(const FakeWhisper& whisper) {
  std::size_t n = 0;
  for (const auto& run : whisper.Runs()) n += ProcessEnded(run.pid) ? 0 : 1;
  return n;
}

using Instance = DesktopTest;

TEST_F(Instance, SecondStartPresentsTheFirstWindowAndEnds) {
  FakeWhisper whisper;
  svc.scriptConnected();
  tw::core::Config cfg = configFor("stored-token");
  cfg.VoiceEnabled = true;
  cfg.VoiceCaptureID = 0;
  cfg.VoiceDeviceName = "VirtMic";
  storeConfig(cfg);
  const std::string errA = desktop.dir() + "/a.err", errB = desktop.dir() + "/b.err";

  const pid_t first = startProgramWith(kProgram, {}, {}, errA);
  ASSERT_GT(first, 0);
  // Up, connected, listening: the device listing has ended and one
  // recognizer listens.
  ASSERT_TRUE(pumpUntil(
      [&] {
        return windowOfProcess(first) != 0 && svc.count("section:overview") == 1 &&
               whisper.Runs().size() == 2 && liveRecognizers(whisper) == 1;
      },
      60s));
  const unsigned long firstWindow = windowOfProcess(first);
  ASSERT_TRUE(focusElsewhere());
  const std::string settings = readFile(home.configFile().string());

  const pid_t second = startProgramWith(kProgram, {}, {}, errB);
  ASSERT_GT(second, 0);
  EXPECT_EQ(waitExit(second, 30s), 0);
  // The running window came to the front and took the focus.
  EXPECT_TRUE(pumpUntil([&] { return focusedWindow() == firstWindow; }));
  // Still one recognizer, the first program's; no second listing, no second
  // connect, and the settings file untouched.
  EXPECT_EQ(whisper.Runs().size(), 2U);
  EXPECT_EQ(liveRecognizers(whisper), 1U);
  EXPECT_EQ(svc.count("session"), 1U);
  EXPECT_EQ(readFile(home.configFile().string()), settings);
  EXPECT_EQ(kill(first, 0), 0);

  ASSERT_TRUE(sendCloseRequest(first));
  EXPECT_EQ(waitExit(first, 30s), 0);
  expectNoSanitizerReport(errA);
  expectNoSanitizerReport(errB);
}

// The launcher's token (under its X11 name or its Wayland one) reaches the
// window, at the first start and from a second start to the running window,
// which the desktop may then raise.
TEST_F(Instance, ASecondStartHandsItsLaunchTokenToTheWindow) {
  svc.scriptConnected();
  storeConfig(configFor("stored-token"));
  const std::string errA = desktop.dir() + "/a.err";
  const pid_t first =
      startProgramWith(kProgram, {}, {"XDG_ACTIVATION_TOKEN=tw-launch-first"}, errA);
  ASSERT_TRUE(pumpUntil([&] { return windowOfProcess(first) != 0; }, 60s));
  const unsigned long window = windowOfProcess(first);
  EXPECT_TRUE(pumpUntil([&] { return windowStartupID(window) == "tw-launch-first"; }))
      << windowStartupID(window);
  for (const char* variable : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    SCOPED_TRACE(variable);
    const std::string token = std::string("tw-launch-") + variable;
    ASSERT_TRUE(focusElsewhere());
    const std::string errB = desktop.dir() + "/b-" + variable + ".err";
    const pid_t second =
        startProgramWith(kProgram, {}, {std::string(variable) + "=" + token}, errB);
    EXPECT_EQ(waitExit(second, 30s), 0);
    EXPECT_TRUE(pumpUntil([&] { return windowStartupID(window) == token; }))
        << windowStartupID(window);
    EXPECT_TRUE(pumpUntil([&] { return focusedWindow() == window; }));
    expectNoSanitizerReport(errB);
  }
  ASSERT_TRUE(sendCloseRequest(first));
  EXPECT_EQ(waitExit(first, 30s), 0);
  expectNoSanitizerReport(errA);
}

TEST_F(Instance, WithoutASessionBusEachStartRunsOnItsOwn) {
  svc.scriptConnected();
  storeConfig(configFor("stored-token"));
  const std::vector<std::string> noBus{"DBUS_SESSION_BUS_ADDRESS=unix:path=" + desktop.dir() +
                                       "/no-bus-here"};
  const pid_t a = startProgramWith(kProgram, {}, noBus, desktop.dir() + "/a.err");
  const pid_t b = startProgramWith(kProgram, {}, noBus, desktop.dir() + "/b.err");
  ASSERT_TRUE(pumpUntil([&] { return windowOfProcess(a) && windowOfProcess(b); }, 60s));
  ASSERT_TRUE(pumpUntil([&] { return svc.count("section:overview") == 2; }));
  for (pid_t p : {a, b}) {
    ASSERT_TRUE(sendCloseRequest(p));
    EXPECT_EQ(waitExit(p, 30s), 0);
  }
  expectNoSanitizerReport(desktop.dir() + "/a.err");
  expectNoSanitizerReport(desktop.dir() + "/b.err");
}

}  // namespace
