// The clip key through the desktop portal's GlobalShortcuts, against a
// stand-in portal (tests/stand_ins/fake_portal.cpp) on a private session bus that
// plays the ways the real portals behave, and the microphone page's
// "CLIP-AUSLÖSER" block that says which way to make a clip works.
#include <atk/atk.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "app/desktop/application.h"
#include "desktop.h"
#include "support/fake_whisper.h"

using namespace tw::test;

namespace {

const char* const kCommandLine =
    "D-Bus-Befehl: gapplication action example.tidewhistle.Desktop clip";
const char* const kNoPortal =
    "Tastenkürzel: ohne Portal der Arbeitsumgebung – lege in ihren Tastatureinstellungen ein "
    "eigenes Kürzel mit dem D-Bus-Befehl unten an";
const char* const kNotBound = "Tastenkürzel: nicht festgelegt";
const char* const kBound = "Tastenkürzel: Ctrl+Alt+C";
const std::string kProgram = std::string(TW_BINARY_DIR) + "/src/app/tidewhistle";

// The accessible description of a widget ("" without one).
std::string description(GtkWidget* w) {
  AtkObject* acc = w ? gtk_widget_get_accessible(w) : nullptr;
  const char* d = acc ? atk_object_get_description(acc) : nullptr;
  return d ? d : "";
}

class Shortcut : public DesktopTest {
 protected:
  // The stand-in portal with these options, logging to `log` (its bindings
  // kept beside it); its pid, or -1 if it did not come up.
  pid_t startPortal(std::vector<std::string> options = {}, const std::string& log = "portal.log") {
    options.insert(options.begin(), std::string(TW_BINARY_DIR) + "/tests/tw_fake_portal");
    options.push_back(desktop.dir() + "/" + log);
    return desktop.startStandIn(options);
  }
  // The desktop holds the clip key for this app id before the program starts.
  void desktopHoldsClip(const std::string& appID = "") {
    std::ofstream(desktop.dir() + "/portal.log.bound") << appID << "\tclip\tCtrl+Alt+C\n";
  }
  // The stand-in's log lines that begin with prefix.
  std::vector<std::string> logged(const std::string& prefix,
                                  const std::string& log = "portal.log") const {
    std::vector<std::string> out;
    const std::string text = readFile(desktop.dir() + "/" + log);
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      if (text.compare(at, prefix.size(), prefix) == 0) out.push_back(text.substr(at, nl - at));
    }
    return out;
  }
  // Plays the desktop's part through the stand-in's test interface.
  void desktopDoes(const char* method, GVariant* args) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop",
                                              "/org/freedesktop/portal/desktop",
                                              "example.tidewhistle.Test", method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_object_unref(bus);
    EXPECT_NE(r, nullptr) << (error ? error->message : "");
    if (r) g_variant_unref(r);
    if (error) g_error_free(error);
  }
  void press(const std::string& id) { desktopDoes("Activate", g_variant_new("(s)", id.c_str())); }
  // One press of the clip key makes one clip more than `before`.
  void pressMakesOneClip(std::size_t before) {
    press("clip");
    ASSERT_TRUE(pumpUntil([&] { return svc.count("execute:create_clip") == before + 1; }));
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_sensitive(app.shell.clipBtn) == TRUE; }));
    EXPECT_EQ(svc.requests().back().params["source"], "desktop");
  }
  void connectShell() {
    svc.scriptConnected(
        R"([{"id":"overview","title":"Übersicht"},{"id":"clips","title":"Clips"}])");
    svc.on("execute:create_clip", okJSON(R"("message":"Clip eins")"));
    startApplication(configFor("stored-token"));
    ASSERT_TRUE(waitForShell());
  }
  void openMicrophonePage() {
    gtk_button_clicked(GTK_BUTTON(findButton(app.shell.topbar, "Mikrofon")));
    ASSERT_TRUE(waitForLabel("CLIP-AUSLÖSER"));
  }
  bool pageSays(const std::string& line) {
    return pumpUntil([&] { return findLabel(page(), line) != nullptr; });
  }
  GtkWidget* page() const { return app.shell.content; }
  // The stand-in portal with these options holds the key; it goes away
  // (`whileGone` runs then) and comes back: the page follows it, the program
  // makes its second session, and a press makes one clip before and after.
  void portalRestartsUnderTheKey(const std::vector<std::string>& options,
                                 const std::function<void()>& whileGone = {}) {
    pid_t portal = startPortal(options);
    ASSERT_GT(portal, 0);
    connectShell();
    openMicrophonePage();
    ASSERT_TRUE(pageSays(kBound));
    ASSERT_NO_FATAL_FAILURE(pressMakesOneClip(0));

    desktop.stopStandIn(portal);
    ASSERT_TRUE(pageSays(kNoPortal));
    if (whileGone) whileGone();

    portal = startPortal(options);
    ASSERT_GT(portal, 0);
    ASSERT_TRUE(pageSays(kBound));
    ASSERT_EQ(logged("session ").size(), 2U);
    ASSERT_NO_FATAL_FAILURE(pressMakesOneClip(1));
  }

  FakeWhisper whisper;
};

// What the real portals do, each played by the stand-in: the key is bound
// (from CreateSession, or through the desktop's dialog while the window has
// the focus), the page says so, and each press makes one clip.
struct Mode {
  const char* name;
  std::vector<std::string> options;
  bool dialog;  // the key is bound through BindShortcuts
};

void PrintTo(const Mode& m, std::ostream* out) {
  *out << m.name;
}

class Modes : public Shortcut, public ::testing::WithParamInterface<Mode> {};

TEST_P(Modes, TheKeyIsBoundAndEachPressMakesOneClip) {
  const Mode& m = GetParam();
  ASSERT_GT(startPortal(m.options), 0);
  connectShell();
  ASSERT_TRUE(focusWindow(app));
  openMicrophonePage();
  ASSERT_TRUE(pageSays(kBound));
  EXPECT_NE(findButton(page(), "Tastenkürzel ändern"), nullptr);

  // The session names the shortcut; the app id came first where the portal
  // has a registry, and nothing is bound when the desktop listed the key.
  ASSERT_EQ(logged("session ").size(), 1U);
  EXPECT_NE(logged("session ")[0].find(" with=clip"), std::string::npos) << logged("session ")[0];
  const std::string text = readFile(desktop.dir() + "/portal.log");
  const bool registry = std::string(m.name) != "Plain" && std::string(m.name) != "OnlyCreate";
  EXPECT_EQ(text.rfind("register example.tidewhistle.Desktop\n", 0) == 0, registry) << text;
  EXPECT_EQ(logged("bind ").size(), m.dialog ? 1U : 0U);
  if (m.dialog) {
    EXPECT_EQ(logged("bind ")[0].rfind("bind clip Clip erstellen CTRL+ALT+C parent=x11:", 0), 0U)
        << logged("bind ")[0];
  }
  EXPECT_TRUE(logged("settings opened").empty());
  EXPECT_EQ(logged("dialog").size(), m.dialog ? 1U : 0U);
  // Remembered for starts without the window.
  EXPECT_TRUE(app.cfg.ClipKeyHeld);

  for (std::size_t clips : {0U, 1U}) ASSERT_NO_FATAL_FAILURE(pressMakesOneClip(clips));
  press("other");
  ASSERT_TRUE(pumpUntil([&] { return logged("pressed other").size() == 1; }));
  pumpFor(200ms);
  EXPECT_EQ(svc.count("execute:create_clip"), 2U);
}

INSTANTIATE_TEST_SUITE_P(
    Portals, Modes,
    ::testing::Values(Mode{"Plain", {}, true},
                      // Binds only from CreateSession; its BindShortcuts opens the settings.
                      Mode{"OnlyCreate", {"--binds-on-create"}, false},
                      Mode{"OnlyCreateWithRegistry", {"--binds-on-create", "--registry"}, false},
                      // Refuses a caller without an app id.
                      Mode{"NeedsAppID", {"--needs-app-id"}, true},
                      // Answers 2 after the user added the key, with the key in its results.
                      Mode{"AnswersTwo", {"--needs-app-id", "--answers-2"}, true},
                      // Holds the key only for the session that bound it.
                      Mode{"PerSession", {"--bind-per-session", "--registry"}, true},
                      // A Response of the wrong type comes before each real one.
                      Mode{"MalformedResponses", {"--malformed", "--registry"}, true}),
    [](const auto& info) { return info.param.name; });

// Without the user at the window, the desktop is never asked to bind: no
// dialog and no settings window over a game. The key still works where the
// desktop holds it.
TEST_F(Shortcut, NothingOpensWhileTheWindowIsNotInFront) {
  connectShell();
  ASSERT_TRUE(focusAway(app));
  ASSERT_GT(startPortal({"--binds-on-create"}, "create.log"), 0);
  openMicrophonePage();
  ASSERT_TRUE(pageSays(kBound));
  ASSERT_NO_FATAL_FAILURE(pressMakesOneClip(0));
  EXPECT_TRUE(logged("settings opened", "create.log").empty());
  EXPECT_TRUE(logged("bind ", "create.log").empty());
}

TEST_F(Shortcut, AnUnboundKeyIsBoundOnceTheWindowHasTheFocusOrTheUserAsks) {
  connectShell();
  ASSERT_TRUE(focusAway(app));
  ASSERT_GT(startPortal(), 0);
  openMicrophonePage();
  ASSERT_TRUE(pumpUntil([&] { return logged("list ").size() == 1; }));
  ASSERT_TRUE(pageSays(kNotBound));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(logged("bind ").empty());
  press("clip");
  ASSERT_TRUE(pumpUntil([&] { return logged("pressed clip unbound").size() == 1; }));

  // The user's click asks at once.
  gtk_button_clicked(GTK_BUTTON(findButton(page(), "Tastenkürzel festlegen")));
  ASSERT_TRUE(pumpUntil([&] { return logged("bind ").size() == 1; }));
  ASSERT_TRUE(pageSays(kBound));
  ASSERT_NO_FATAL_FAILURE(pressMakesOneClip(0));
  // Bound: the focus asks nothing more.
  ASSERT_TRUE(focusWindow(app));
  ASSERT_TRUE(settle());
  EXPECT_EQ(logged("bind ").size(), 1U);
}

// Starts with no window: a background start and a start by the clip action
// make their session and answer the key where the desktop holds it, and never
// make the desktop ask the user or open its settings. A desktop that binds
// per session is asked again without a dialog once it has held the key for
// the program; otherwise such a start leaves it alone.
TEST_F(Shortcut, StartsWithoutTheWindowAnswerTheKeyAndOpenNothing) {
  ASSERT_TRUE(desktop.startNotifications());
  svc.scriptConnected();
  svc.on("execute:create_clip", okJSON(R"("message":"Clip eins")"));
  const std::string err = desktop.dir() + "/program.err";
  ASSERT_TRUE(desktop.installService(
      "exec '" + kProgram + "' --gapplication-service 2>>'" + err + "'", {"NO_AT_BRIDGE=1"}));

  struct Case {
    const char* name;
    std::vector<std::string> portal;
    bool action;  // started by the clip action, else with --background
    bool held;    // the desktop and the settings know the key from before
    bool fires;   // the key makes a clip
    bool binds;   // BindShortcuts is called (without a dialog)
  };
  const std::vector<std::string> onCreate{"--binds-on-create", "--registry"};
  const std::vector<std::string> perSession{"--bind-per-session", "--registry"};
  const Case cases[] = {
      {"--background, binding from CreateSession", onCreate, false, false, true, false},
      {"clip action, binding from CreateSession", onCreate, true, false, true, false},
      {"--background, per session, never held", perSession, false, false, false, false},
      {"--background, per session, held before", perSession, false, true, true, true},
      {"clip action, per session, held before", perSession, true, true, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = "case" + std::to_string(++n);
    if (c.held) {
      std::ofstream(desktop.dir() + "/" + log + ".bound")
          << tw::app::kAppID << "\tclip\tCtrl+Alt+C\n";
    }
    tw::core::Config cfg = configFor("stored-token");
    cfg.RunInBackground = true;
    cfg.ClipKeyHeld = c.held;
    storeConfig(cfg);
    const pid_t portal = startPortal(c.portal, log);
    ASSERT_GT(portal, 0);
    const std::size_t clips = svc.count("execute:create_clip");
    const std::size_t notes = desktop.notifications().size();
    if (c.action) {
      ASSERT_EQ(runAction("clip"), 0);
    } else {
      ASSERT_GT(startProgramWith(kProgram, {"--background"}, {}, err), 0);
    }
    ASSERT_TRUE(pumpUntil([&] { return logged("list ", log).size() == 1; }, 60s));
    if (c.binds) {
      ASSERT_TRUE(pumpUntil([&] { return logged("bind ", log).size() == 1; }, 60s));
    }
    // The action's own clip, to its end (a press meanwhile makes none), then
    // the key's.
    const std::size_t made = clips + (c.action ? 1 : 0);
    ASSERT_TRUE(pumpUntil([&] { return svc.count("execute:create_clip") == made; }, 60s));
    if (c.action) {
      ASSERT_TRUE(pumpUntil([&] { return desktop.notifications().size() > notes; }, 60s));
    }
    press("clip");
    ASSERT_TRUE(pumpUntil([&] { return logged("pressed clip", log).size() == 1; }));
    EXPECT_EQ(logged("pressed clip fired", log).size(), c.fires ? 1U : 0U);
    ASSERT_TRUE(pumpUntil(
        [&] { return svc.count("execute:create_clip") == made + (c.fires ? 1 : 0); }, 60s));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(logged("settings opened", log).empty());
    EXPECT_TRUE(logged("dialog", log).empty());
    EXPECT_EQ(logged("bind ", log).size(), c.binds ? 1U : 0U);
    ASSERT_EQ(runAction("quit"), 0);
    ASSERT_TRUE(pumpUntil([&] { return desktop.ownerPid(tw::app::kAppID) == -1; }, 30s));
    desktop.stopStandIn(portal);
  }
  expectNoSanitizerReport(err);
}

// Signals of the wrong shape are ignored, one log line each; the key keeps
// working and the page keeps what it showed.
TEST_F(Shortcut, MalformedSignalsAreIgnored) {
  desktopHoldsClip();
  ASSERT_GT(startPortal(), 0);
  connectShell();
  openMicrophonePage();
  ASSERT_TRUE(pageSays(kBound));
  const std::string session =
      logged("session ")[0].substr(8, logged("session ")[0].find(' ', 8) - 8);
  struct Case {
    const char* signal;
    GVariant* body;
  };
  const Case cases[] = {
      {"Activated", g_variant_new("(b)", TRUE)},
      {"Activated", g_variant_new("(s)", "clip")},
      {"Activated", g_variant_new("(u)", 7u)},
      {"Activated", g_variant_new("(ss)", session.c_str(), "clip")},
      {"Activated", g_variant_new("(sstu)", session.c_str(), "clip", guint64{0}, 0u)},
      {"Activated", g_variant_new("(os)", session.c_str(), "clip")},
      {"ShortcutsChanged", g_variant_new("(i)", 1)},
      {"ShortcutsChanged", g_variant_new("(o)", session.c_str())},
      {"ShortcutsChanged", g_variant_new("(os)", session.c_str(), "clip")},
      {"ShortcutsChanged", g_variant_new("(oas)", session.c_str(), nullptr)},
      {"ShortcutsChanged", g_variant_new("(sa(sa{sv}))", "clip", nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.signal) + " " + g_variant_get_type_string(c.body));
    desktopDoes("Emit", g_variant_new("(sv)", c.signal, c.body));
    pumpFor(50ms);
  }
  ASSERT_TRUE(settle());
  EXPECT_EQ(svc.count("execute:create_clip"), 0U);
  EXPECT_NE(findLabel(page(), kBound), nullptr);
  ASSERT_NO_FATAL_FAILURE(pressMakesOneClip(0));
}

// The portal ends and comes back (an update, a crash, a new login of the
// portal's service): the page says the key waits, and then that it works.
TEST_F(Shortcut, AfterThePortalRestartsTheKeyWorksAgain) {
  desktopHoldsClip();
  ASSERT_NO_FATAL_FAILURE(portalRestartsUnderTheKey({"--version", "2"}, [&] {
    EXPECT_FALSE(gtk_widget_get_visible(findButton(page(), "Tastenkürzel ändern")));
  }));
  // "Tastenkürzel ändern" speaks of the new session.
  gtk_button_clicked(GTK_BUTTON(findButton(page(), "Tastenkürzel ändern")));
  ASSERT_TRUE(pumpUntil([&] { return logged("configure ").size() == 1; }));
  const std::string second = logged("session ")[1];
  EXPECT_EQ(logged("configure ")[0].substr(10), second.substr(8, second.find(' ', 8) - 8));
  EXPECT_TRUE(logged("bind ").empty());
}

// Plasma 5.27 files the key of a program whose app id its portal does not
// know under the session's token, and gives a trigger to one entry only: the
// session after the portal's restart has the same token, so the key the
// first one was given keeps working and nothing opens the settings.
TEST_F(Shortcut, WithoutAnAppIDTheKeyOutlivesAPortalRestart) {
  ASSERT_NO_FATAL_FAILURE(portalRestartsUnderTheKey({"--binds-on-create"}));
  EXPECT_EQ(logged("session ")[1], logged("session ")[0]);
  EXPECT_TRUE(logged("settings opened").empty());
}

// Each line of the block follows its state: the key as the desktop reports
// it, the tray item, the voice trigger; the D-Bus command is always there.
TEST_F(Shortcut, TheTriggerLinesFollowWhatWorks) {
  connectShell();
  openMicrophonePage();
  EXPECT_NE(findLabel(page(), kNoPortal), nullptr);
  EXPECT_NE(findLabel(page(), "Tray: aus – „Im Hintergrund weiterlaufen“ schaltet ihn ein"),
            nullptr);
  EXPECT_NE(findLabel(page(), "Sprachbefehl „Clip erstellen“: VOICE AUS · Mikrofon: keins gewählt"),
            nullptr);
  GtkWidget* command = findLabel(page(), kCommandLine);
  ASSERT_NE(command, nullptr);
  EXPECT_TRUE(gtk_label_get_selectable(GTK_LABEL(command)));
  // A screen reader on a line's button hears the whole line it acts on.
  EXPECT_EQ(description(findButton(page(), "Kopieren")), kCommandLine);
  EXPECT_FALSE(gtk_widget_get_visible(findButton(page(), "Tastenkürzel festlegen")));

  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "vorher", -1);
  gtk_button_clicked(GTK_BUTTON(findButton(page(), "Kopieren")));
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  EXPECT_STREQ(text, "gapplication action example.tidewhistle.Desktop clip");
  g_free(text);
  EXPECT_EQ(textOf(app.shell.status), "Befehl in die Zwischenablage kopiert");

  // The tray: on without a tray host, then a host comes.
  gtk_button_clicked(GTK_BUTTON(findButton(page(), "Im Hintergrund weiterlaufen")));
  ASSERT_TRUE(pageSays(
      "Tray: auf diesem Desktop kein Tray – unter GNOME zeigt ihn die Erweiterung „AppIndicator "
      "and KStatusNotifierItem Support“"));
  ASSERT_GT(desktop.startStandIn(
                {std::string(TW_BINARY_DIR) + "/tests/tw_fake_tray", desktop.dir() + "/tray.log"}),
            0);
  ASSERT_TRUE(pageSays("Tray: das Symbol wird angezeigt"));

  // A portal that comes while the user is elsewhere: the key is not bound
  // yet.
  ASSERT_TRUE(focusAway(app));
  ASSERT_GT(startPortal(), 0);
  ASSERT_TRUE(pageSays(kNotBound));
  EXPECT_TRUE(gtk_widget_get_visible(findButton(page(), "Tastenkürzel festlegen")));
  EXPECT_EQ(description(findButton(page(), "Tastenkürzel festlegen")), kNotBound);
  desktopDoes("Change", g_variant_new("(s)", "Meta+F9"));
  ASSERT_TRUE(pageSays("Tastenkürzel: Meta+F9"));
  ASSERT_NE(findButton(page(), "Tastenkürzel ändern"), nullptr);
  EXPECT_EQ(description(findButton(page(), "Tastenkürzel ändern")), "Tastenkürzel: Meta+F9");
}

}  // namespace
