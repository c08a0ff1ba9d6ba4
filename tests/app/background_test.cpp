// Running on with the window closed: hiding on close, showing again, ending
// for good, the background start, and the two settings on the microphone page
// with the autostart entry they write. The real program runs in a desktop
// session of the test's own, with the stand-in notification service and the
// stand-in recognizer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/desktop/application.h"
#include "app/desktop/autostart.h"
#include "app/runtime/gtk_text.h"
#include "desktop.h"
#include "support/fake_whisper.h"

using namespace tw::test;
namespace fs = std::filesystem;

namespace {

const std::string kProgram = std::string(TW_BINARY_DIR) + "/src/app/tidewhistle";
const std::string kRunsOn = "Tidewhistle läuft weiter";

std::size_t liveRecognizers(const FakeWhisper& whisper) {
  std::size_t n = 0;
  for (const auto& run : whisper.Runs()) n += ProcessEnded(run.pid) ? 0 : 1;
  return n;
}

// The body of the last notification with this summary ("" if none came).
std::string lastBody(const PrivateDesktop& d, const std::string& summary) {
  std::string body;
  for (const auto& line : d.notifications()) {
    const std::string key = "\t" + summary + "\t";
    const auto at = line.find(key);
    if (at != std::string::npos) body = line.substr(at + key.size());
  }
  return body;
}

std::size_t countSummary(const PrivateDesktop& d, const std::string& summary) {
  std::size_t n = 0;
  for (const auto& line : d.notifications()) {
    n += line.find("\t" + summary + "\t") != std::string::npos ? 1 : 0;
  }
  return n;
}

// desktop-file-validate's verdict on a file: "" when valid, else its output.
std::string validateDesktopFile(const std::string& path) {
  const std::string cmd = "desktop-file-validate '" + path + "' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "could not run desktop-file-validate";
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  const int status = pclose(p);
  if (status != 0 && out.empty()) out = "exit status " + std::to_string(status);
  return status == 0 ? std::string() : out;
}

class Background : public DesktopTest {
 protected:
  // A stored pairing with the voice trigger on, at the scripted service.
  tw::core::Config listeningConfig(bool runScreenJob) {
    tw::core::Config cfg = configFor("stored-token");
    cfg.VoiceEnabled = true;
    cfg.VoiceCaptureID = 0;
    cfg.VoiceDeviceName = "VirtMic";
    cfg.RunInBackground = runScreenJob;
    return cfg;
  }
  // Connected, the overview loaded, the listing done and one recognizer on.
  bool upAndListening(pid_t pid, bool window) {
    return pumpUntil(
        [&] {
          return (windowOfProcess(pid) != 0) == window && svc.count("section:overview") == 1 &&
                 whisper.Runs().size() == 2 && liveRecognizers(whisper) == 1;
        },
        60s);
  }
  // "say" through the stand-in recognizer's command FIFO.
  std::string makeFifo() {
    std::string path = whisper.Dir() + "/say.fifo";
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    whisper.Set("FIFO", path);
    return path;
  }
  bool say(const std::string& fifo, const std::string& phrase) {
    int fd = -1;
    pumpUntil([&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 30s);
    if (fd < 0) return false;
    const std::string line = "say " + phrase + "\n";
    const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return ok;
  }
  // Lets the bus start the program for the application's name, as the
  // installed D-Bus service file does, with its standard error in errFile.
  bool installProgramService(const std::string& errFile) {
    std::vector<std::string> env{"NO_AT_BRIDGE=1"};
    for (const char* name :
         {"TIDEWHISTLE_WHISPER_STREAM", "TIDEWHISTLE_WHISPER_MODEL", "TW_FAKE_WHISPER_LOG"}) {
      if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return desktop.installService(
        "exec '" + kProgram + "' --gapplication-service 2>>'" + errFile + "'", env);
  }
  // The stand-in notification service, a connected service, and the bus
  // ready to start the program for an action.
  void serveActionStarts(const std::string& errFile) {
    ASSERT_TRUE(desktop.startNotifications());
    svc.scriptConnected();
    ASSERT_TRUE(installProgramService(errFile));
  }
  // Sends the action as a desktop shortcut does, which makes the bus start
  // the program; then opens the gate that held one of its requests until the
  // program was found (it must not end before). Its process id, or -1.
  pid_t startForAction(const char* action, const std::string& gate) {
    if (gapplication({"action", tw::app::kAppID, action}) != 0) return -1;
    const pid_t pid = desktop.ownerPid(tw::app::kAppID);
    svc.open(gate);
    return pid;
  }
  // The program the bus started has ended and the bus has let go of its
  // name. The process ends (a zombie of the bus) before the bus notices; an
  // action sent in between would go to the one that is ending, not start a
  // new one.
  bool programGone(pid_t pid) {
    return Eventually([&] { return ProcessEnded(pid) && desktop.ownerPid(tw::app::kAppID) == -1; },
                      30s);
  }
  // The program itself says its trigger listens: the recognizer runs a moment
  // before the main loop has taken its start's outcome, and until then the
  // program does not count as listening. The measurement hooks print the
  // voice label's texts with TIDEWHISTLE_BENCH_STATUS set; a build without
  // them has only the recognizer to go by.
  bool saysListening(const std::string& errFile) {
#ifdef TW_BENCH_HOOKS
    return pumpUntil(
        [&] { return readFile(errFile).find(" voice VOICE AKTIV\n") != std::string::npos; }, 60s);
#else
    (void)errFile;
    return true;
#endif
  }
  // Runs `gapplication <args>` against the session bus; its exit status.
  int gapplication(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv{const_cast<char*>("gapplication")};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp("gapplication", argv.data());
      _exit(127);
    }
    return waitExit(pid, 30s);
  }

  FakeWhisper whisper;
};

TEST_F(Background, AClosedWindowKeepsListeningUntilBeendenEndsIt) {
  ASSERT_TRUE(desktop.startNotifications());
  const std::string fifo = makeFifo();
  svc.scriptConnected();
  svc.on("execute:create_clip", okJSON(R"("message":"Clip erstellt: clips.example/b1")"));
  storeConfig(listeningConfig(true));
  const std::string err = desktop.dir() + "/a.err";
  const pid_t pid = startProgramWith(kProgram, {}, {"TIDEWHISTLE_BENCH_STATUS=1"}, err);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(upAndListening(pid, true));
  ASSERT_TRUE(saysListening(err));

  // Closed: the window goes out of sight, the program and its recognizer stay,
  // and the user is told once, with a way back and a way out.
  ASSERT_TRUE(sendCloseRequest(pid));
  ASSERT_TRUE(pumpUntil([&] { return windowOfProcess(pid) == 0; }));
  ASSERT_TRUE(pumpUntil([&] { return countSummary(desktop, kRunsOn) == 1; }));
  EXPECT_EQ(lastBody(desktop, kRunsOn), "Tidewhistle hört im Hintergrund weiter.");
  // A click on the notice itself shows the window too.
  EXPECT_EQ(desktop.notificationButtons(kRunsOn),
            "default=;app.show=Fenster öffnen;app.quit=Beenden;");
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_EQ(liveRecognizers(whisper), 1U);

  // A spoken clip while hidden: one request, and a notification of it.
  ASSERT_TRUE(say(fifo, "Clip erstellen."));
  ASSERT_TRUE(pumpUntil([&] { return countSummary(desktop, "Clip erstellt") == 1; }, 30s));
  EXPECT_EQ(svc.count("execute:create_clip"), 1U);
  EXPECT_EQ(svc.requests().back().params["source"], "voice");

  // A second start shows the window again as it was: one process, one
  // recognizer, no second connect.
  const pid_t second = startProgramWith(kProgram, {}, {}, desktop.dir() + "/b.err");
  EXPECT_EQ(waitExit(second, 30s), 0);
  ASSERT_TRUE(pumpUntil([&] { return windowOfProcess(pid) != 0; }));
  EXPECT_EQ(whisper.Runs().size(), 2U);
  EXPECT_EQ(liveRecognizers(whisper), 1U);
  EXPECT_EQ(svc.count("session"), 1U);

  // Closed again: hidden again, without a second notice. A clip over D-Bus
  // afterwards is notified; the bus keeps one sender's order, so a second
  // notice would have come before it.
  ASSERT_TRUE(sendCloseRequest(pid));
  ASSERT_TRUE(pumpUntil([&] { return windowOfProcess(pid) == 0; }));
  ASSERT_EQ(gapplication({"action", tw::app::kAppID, "clip"}), 0);
  ASSERT_TRUE(pumpUntil([&] { return countSummary(desktop, "Clip erstellt") == 2; }, 30s));
  EXPECT_EQ(countSummary(desktop, kRunsOn), 1U);

  // "Beenden" in the notice ends the program and its recognizer.
  ASSERT_TRUE(desktop.clickNotification(desktop.notificationID(kRunsOn), "app.quit"));
  EXPECT_EQ(waitExit(pid, 30s), 0);
  EXPECT_TRUE(Eventually([&] { return liveRecognizers(whisper) == 0; }));
  expectNoSanitizerReport(err);
}

TEST_F(Background, BackgroundStartListensWithoutAWindowAndTheQuitActionEndsIt) {
  ASSERT_TRUE(desktop.startNotifications());
  svc.scriptConnected();
  storeConfig(listeningConfig(false));
  const std::string err = desktop.dir() + "/a.err";
  const pid_t pid = startProgramWith(kProgram, {"--background"}, {}, err);
  ASSERT_GT(pid, 0);
  // Connected, the overview loaded, listening: and still no window.
  ASSERT_TRUE(upAndListening(pid, false));
  ASSERT_TRUE(pumpUntil([&] { return countSummary(desktop, kRunsOn) == 1; }));
  EXPECT_EQ(windowOfProcess(pid), 0U);

  ASSERT_EQ(gapplication({"action", tw::app::kAppID, "quit"}), 0);
  EXPECT_EQ(waitExit(pid, 30s), 0);
  EXPECT_TRUE(Eventually([&] { return liveRecognizers(whisper) == 0; }));
  expectNoSanitizerReport(err);
}

TEST_F(Background, BackgroundStartWithoutAPairingShowsTheWindow) {
  storeConfig(configFor(""));
  const std::string err = desktop.dir() + "/a.err";
  const pid_t pid = startProgramWith(kProgram, {"--background"}, {}, err);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(pumpUntil([&] { return windowOfProcess(pid) != 0; }, 60s));
  ASSERT_EQ(gapplication({"action", tw::app::kAppID, "quit"}), 0);
  EXPECT_EQ(waitExit(pid, 30s), 0);
  expectNoSanitizerReport(err);
}

// A desktop shortcut's action while the program does not run: the bus starts
// it for the action (as the installed D-Bus service file has it), and it
// connects, makes the clip and notifies it without ever mapping the window,
// then ends, or runs on with "Im Hintergrund weiterlaufen". Without a pairing
// the window is what the user needs.
TEST_F(Background, AClipActionStartsTheProgramWithoutItsWindow) {
  struct Case {
    const char* name;
    std::string token;
    bool runScreenJob;
    std::size_t clips;
    std::string summary;  // of the notification the action leaves
    bool window, runsOn;
  };
  const Case cases[] = {
      {"setting off", "stored-token", false, 1, "Clip erstellt", false, false},
      {"setting on", "stored-token", true, 1, "Clip erstellt", false, true},
      {"not paired", "", false, 0, "Kein Clip erstellt", true, true},
  };
  const std::string err = desktop.dir() + "/service.err";
  ASSERT_NO_FATAL_FAILURE(serveActionStarts(err));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tw::core::Config cfg = configFor(c.token);
    cfg.RunInBackground = c.runScreenJob;
    storeConfig(cfg);
    svc.on("execute:create_clip",
           Reply{200, R"({"ok":true,"message":"Clip erstellt: clips.example/d1"})", c.name});
    const std::size_t clipsBefore = svc.count("execute:create_clip");
    const std::size_t notesBefore = countSummary(desktop, c.summary);
    const std::size_t runsOnBefore = countSummary(desktop, kRunsOn);
    MapWatch maps;
    const pid_t pid = startForAction("clip", c.name);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(
        pumpUntil([&] { return countSummary(desktop, c.summary) == notesBefore + 1; }, 60s));
    if (c.runsOn) {
      // Still there a while later; the quit action ends it.
      if (c.runScreenJob) {
        EXPECT_TRUE(pumpUntil([&] { return countSummary(desktop, kRunsOn) > runsOnBefore; }));
      }
      pumpFor(500ms);
      EXPECT_FALSE(ProcessEnded(pid));
      EXPECT_EQ(countSummary(desktop, kRunsOn) - runsOnBefore, c.runScreenJob ? 1U : 0U);
      ASSERT_EQ(gapplication({"action", tw::app::kAppID, "quit"}), 0);
    }
    EXPECT_TRUE(programGone(pid));
    EXPECT_EQ(maps.mapped() > 0, c.window);
    EXPECT_EQ(svc.count("execute:create_clip") - clipsBefore, c.clips);
  }
  expectNoSanitizerReport(err);
}

// The voice action turns the saved switch as the window's button does. A
// program the bus started for it listens hidden, since listening needs the
// program, whatever "Im Hintergrund weiterlaufen" says; switched off, it ends.
TEST_F(Background, AVoiceActionStartsTheProgramWithoutItsWindow) {
  struct Case {
    const char* name;
    bool voiceWasOn;
    std::string summary;
    bool listens;
  };
  const Case cases[] = {
      {"switched on", false, "Sprachsteuerung eingeschaltet", true},
      {"switched off", true, "Sprachsteuerung ausgeschaltet", false},
  };
  const std::string err = desktop.dir() + "/service.err";
  ASSERT_NO_FATAL_FAILURE(serveActionStarts(err));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tw::core::Config cfg = listeningConfig(false);
    cfg.VoiceEnabled = c.voiceWasOn;
    storeConfig(cfg);
    Reply manifest = okJSON(
        R"("api_version":"2","sections":[{"id":"overview","title":"Übersicht"}],"channel":{})");
    manifest.gate = c.name;
    svc.on("manifest", manifest);
    const std::size_t runsBefore = whisper.Runs().size();
    const std::size_t runsOnBefore = countSummary(desktop, kRunsOn);
    MapWatch maps;
    const pid_t pid = startForAction("voice", c.name);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(pumpUntil([&] { return countSummary(desktop, c.summary) == 1; }, 60s));
    const std::string saved = std::string("\"voice_enabled\": ") + (c.listens ? "true" : "false");
    EXPECT_TRUE(pumpUntil([&] { return home.read().find(saved) != std::string::npos; }))
        << home.read();
    if (c.listens) {
      EXPECT_TRUE(pumpUntil([&] { return liveRecognizers(whisper) == 1; }, 30s));
      EXPECT_TRUE(pumpUntil([&] { return countSummary(desktop, kRunsOn) == runsOnBefore + 1; }));
      EXPECT_FALSE(ProcessEnded(pid));
      ASSERT_EQ(gapplication({"action", tw::app::kAppID, "quit"}), 0);
    } else {
      EXPECT_EQ(whisper.Runs().size(), runsBefore);
    }
    EXPECT_TRUE(programGone(pid));
    EXPECT_TRUE(Eventually([&] { return liveRecognizers(whisper) == 0; }));
    EXPECT_EQ(maps.mapped(), 0);
  }
  expectNoSanitizerReport(err);
}

// The session bus goes away (the session ends, the bus crashed): the program
// ends by its usual way, not by GLib's SIGTERM, and the change just made (the
// voice switch, by an action) is in the settings file.
TEST_F(Background, LosingTheSessionBusEndsTheRunWithTheSettingsWritten) {
  svc.scriptConnected();
  storeConfig(listeningConfig(true));
  const std::string err = desktop.dir() + "/a.err";
  const pid_t pid = startProgramWith(kProgram, {}, {}, err);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(upAndListening(pid, true));
  ASSERT_EQ(gapplication({"action", tw::app::kAppID, "voice"}), 0);
  desktop.stopBus();
  EXPECT_EQ(waitExit(pid, 30s), 0) << readFile(err);
  EXPECT_NE(home.read().find("\"voice_enabled\": false"), std::string::npos) << home.read();
  EXPECT_TRUE(Eventually([&] { return liveRecognizers(whisper) == 0; }));
  expectNoSanitizerReport(err);
}

// In this process: Ctrl+W hides while the setting is on, activation shows the
// window again as it was, Ctrl+Q ends for good.
TEST_F(Background, CtrlWHidesActivationShowsCtrlQEnds) {
  ASSERT_TRUE(desktop.startNotifications());
  svc.scriptConnected();
  tw::core::Config cfg = configFor("stored-token");
  cfg.RunInBackground = true;
  startApplication(cfg);
  ASSERT_TRUE(waitForShell());
  GtkWidget* win = app.win;
  GtkWidget* root = app.root;
  g_object_add_weak_pointer(G_OBJECT(win), reinterpret_cast<gpointer*>(&win));

  ASSERT_TRUE(pressKey(app.win, GDK_KEY_w, GDK_CONTROL_MASK));
  ASSERT_TRUE(pumpUntil([&] { return !gtk_widget_get_visible(app.win); }));
  EXPECT_EQ(app.win, win);
  EXPECT_EQ(app.root, root);
  g_application_activate(G_APPLICATION(gapp));
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(app.win) == TRUE; }));
  EXPECT_EQ(app.root, root) << "the same screen, as it was";

  ASSERT_TRUE(pressKey(app.win, GDK_KEY_q, GDK_CONTROL_MASK));
  ASSERT_TRUE(pumpUntil([&] { return win == nullptr; }));
  EXPECT_EQ(app.win, nullptr);
  EXPECT_EQ(gtk_application_get_windows(gapp), nullptr);
}

// The notice of the hidden window says "hört" only while the trigger
// listens: not with the switch off, nor while it waits for its microphone,
// nor after a start that failed.
TEST_F(Background, TheHiddenNoticeSaysWhetherTheTriggerListens) {
  ASSERT_TRUE(desktop.startNotifications());
  svc.scriptConnected();
  tw::core::Config cfg = listeningConfig(true);
  cfg.VoiceEnabled = false;
  startApplication(cfg);
  ASSERT_TRUE(waitForShell());
  auto voiceLabel = [&] {
    return std::string(gtk_label_get_text(GTK_LABEL(app.shell.voiceStatus)));
  };
  auto toggle = [&] {
    gtk_button_clicked(GTK_BUTTON(findButton(app.shell.topbar, "Sprachsteuerung")));
  };
  struct Case {
    const char* name;
    std::function<void()> act;      // turns the switch as the user would
    std::function<bool()> outcome;  // the switch has had its outcome
    const char* body;
  } cases[] = {
      {"off", [] {}, [&] { return voiceLabel() == "VOICE AUS"; },
       "Tidewhistle läuft im Hintergrund weiter."},
      {"listening", toggle,
       [&] { return liveRecognizers(whisper) == 1 && voiceLabel() != "VOICE STARTET …"; },
       "Tidewhistle hört im Hintergrund weiter."},
      {"microphone away",
       [&] {
         toggle();  // off
         whisper.Set("DEVICES", "");
         toggle();
       },
       [&] { return voiceLabel().starts_with("MIKROFON FEHLT"); },
       "Tidewhistle läuft im Hintergrund weiter."},
      {"failed",
       [&] {
         toggle();  // off
         whisper.Set("DEVICES", "0=VirtMic");
         std::filesystem::remove(whisper.Model());
         toggle();
       },
       [&] { return voiceLabel() == "VOICE FEHLT"; }, "Tidewhistle läuft im Hintergrund weiter."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    ASSERT_TRUE(pumpUntil(c.outcome, 30s)) << voiceLabel();
    // Told once a run: each case is a first close.
    app.background.toldHidden = false;
    const std::size_t before = countSummary(desktop, kRunsOn);
    ASSERT_TRUE(pressKey(app.win, GDK_KEY_w, GDK_CONTROL_MASK));
    ASSERT_TRUE(pumpUntil([&] { return countSummary(desktop, kRunsOn) == before + 1; }));
    EXPECT_EQ(lastBody(desktop, kRunsOn), c.body);
    g_application_activate(G_APPLICATION(gapp));
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(app.win) == TRUE; }));
  }
}

// --- the microphone page's settings and the autostart entry ----------------

class BackgroundSettings : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    svc.scriptConnected();
    startApp(configFor("stored-token"));
    ASSERT_TRUE(waitForShell());
  }
  void openPage() {
    gtk_button_clicked(GTK_BUTTON(findButton(app.shell.topbar, "Mikrofon")));
    ASSERT_TRUE(waitForLabel("AUFNAHMEGERÄT"));
  }
  GtkWidget* check(std::string_view text) {
    GtkWidget* b = findButton(app.shell.content, text);
    EXPECT_TRUE(b && GTK_IS_CHECK_BUTTON(b)) << text;
    return b;
  }
  bool active(std::string_view text) {
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check(text)));
  }
  std::string entryPath() const {
    return (home.dir() / "config" / "autostart" / "example.tidewhistle.Desktop.desktop").string();
  }

  FakeWhisper whisper;
};

TEST_F(BackgroundSettings, EachSettingHasItsLineAndRunInBackgroundIsSaved) {
  openPage();
  for (const char* text : {"Im Hintergrund weiterlaufen", "Beim Anmelden starten"}) {
    GtkWidget* box = check(text);
    ASSERT_NE(box, nullptr);
    // One line of explanation right below each box.
    GtkWidget* parent = gtk_widget_get_parent(box);
    GList* children = gtk_container_get_children(GTK_CONTAINER(parent));
    GList* self = g_list_find(children, box);
    ASSERT_TRUE(self && self->next && GTK_IS_LABEL(self->next->data)) << text;
    EXPECT_TRUE(hasClass(GTK_WIDGET(self->next->data), "muted"));
    EXPECT_FALSE(textOf(GTK_WIDGET(self->next->data)).empty());
    g_list_free(children);
  }
  EXPECT_FALSE(active("Im Hintergrund weiterlaufen"));
  for (bool on : {true, false}) {
    gtk_button_clicked(GTK_BUTTON(check("Im Hintergrund weiterlaufen")));
    EXPECT_EQ(app.cfg.RunInBackground, on);
    EXPECT_EQ(writtenSettings().RunInBackground, on);
    EXPECT_NE(home.read().find(std::string("\"run_in_background\": ") + (on ? "true" : "false")),
              std::string::npos);
  }
}

TEST_F(BackgroundSettings, LoginBoxWritesAndRemovesAValidAutostartEntry) {
  openPage();
  EXPECT_FALSE(active("Beim Anmelden starten"));
  gtk_button_clicked(GTK_BUTTON(check("Beim Anmelden starten")));
  ASSERT_TRUE(fs::exists(entryPath()));
  EXPECT_TRUE(active("Beim Anmelden starten"));
  struct stat st {};
  ASSERT_EQ(stat(entryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_EQ(validateDesktopFile(entryPath()), "");
  // It starts this very program (a test program is no installed one), in the
  // background.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(readFile(entryPath()).find("\nExec=" + self + " --background\n"), std::string::npos)
      << readFile(entryPath());

  // A page opened anew shows the entry as it is.
  openPage();
  EXPECT_TRUE(active("Beim Anmelden starten"));
  gtk_button_clicked(GTK_BUTTON(check("Beim Anmelden starten")));
  EXPECT_FALSE(fs::exists(entryPath()));
  EXPECT_FALSE(active("Beim Anmelden starten"));
}

TEST_F(BackgroundSettings, AnEntryThatCannotBeWrittenIsShownAndTheBoxStaysOff) {
  openPage();
  // A file where the autostart folder should be.
  fs::create_directories(home.dir() / "config");
  { std::ofstream(home.dir() / "config" / "autostart") << "kein Ordner"; }
  gtk_button_clicked(GTK_BUTTON(check("Beim Anmelden starten")));
  EXPECT_FALSE(active("Beim Anmelden starten"));
  ASSERT_NE(app.shell.status, nullptr);
  EXPECT_TRUE(textOf(app.shell.status).starts_with("Autostart konnte nicht eingerichtet werden: "))
      << textOf(app.shell.status);
  EXPECT_TRUE(hasClass(app.shell.status, "danger"));
}

// Program paths a desktop entry must quote: each entry is valid and its Exec
// line gives the path back as the desktop's launcher reads it.
TEST(AutostartEntry, AnyProgramPathIsQuotedSoTheLauncherGetsItBack) {
  const std::string dir = fs::temp_directory_path() / ("tw-autostart-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::vector<std::string> paths = {
      "/usr/bin/tidewhistle",
      "/home/anna/Mein Stream/tidewhistle",
      "/opt/a\"b/$HOME/`x`/back\\slash/100%/tidewhistle",
      "/opt/äöü/tidewhistle",
  };
  for (const auto& program : paths) {
    SCOPED_TRACE(program);
    const std::string file = dir + "/example.tidewhistle.Desktop.desktop";
    { std::ofstream(file) << tw::app::autostartEntry(program); }
    EXPECT_EQ(validateDesktopFile(file), "");
    // As the launcher reads it: the key file's string (its escapes undone),
    // field codes expanded ("%%" is "%"), then split as a shell does.
    GKeyFile* keys = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr));
    std::string line = tw::app::cstrOwned(g_key_file_get_string(
        keys, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr));
    g_key_file_free(keys);
    for (auto at = line.find("%%"); at != std::string::npos; at = line.find("%%", at + 1)) {
      line.erase(at, 1);
    }
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr)) << line;
    ASSERT_EQ(g_strv_length(argv), 2U) << line;
    EXPECT_EQ(std::string(argv[0]), program);
    EXPECT_EQ(std::string(argv[1]), "--background");
    g_strfreev(argv);
  }
  fs::remove_all(dir);
}

// The installed program is started through its link in <prefix>/bin; a copy
// anywhere else by its own path.
TEST(AutostartEntry, TheInstalledProgramIsStartedThroughItsLink) {
  const fs::path root = fs::temp_directory_path() / ("tw-layout-" + std::to_string(getpid()));
  fs::create_directories(root / "usr/lib/tidewhistle");
  fs::create_directories(root / "usr/bin");
  const fs::path exe = root / "usr/lib/tidewhistle/tidewhistle";
  { std::ofstream(exe) << "#!/bin/true\n"; }
  fs::create_symlink("../lib/tidewhistle/tidewhistle", root / "usr/bin/tidewhistle");
  EXPECT_EQ(tw::app::autostartProgramFor(exe.string()), (root / "usr/bin/tidewhistle").string());
  // Without the link, or with a link elsewhere, the program's own path.
  fs::remove(root / "usr/bin/tidewhistle");
  EXPECT_EQ(tw::app::autostartProgramFor(exe.string()), exe.string());
  { std::ofstream(root / "usr/bin/tidewhistle") << "another program\n"; }
  EXPECT_EQ(tw::app::autostartProgramFor(exe.string()), exe.string());
  const fs::path build = root / "build/src/app/tidewhistle";
  EXPECT_EQ(tw::app::autostartProgramFor(build.string()), build.string());
  fs::remove_all(root);
}

fs::path entryIn(const ConfigHome& home) {
  return home.dir() / "config" / "autostart" / "example.tidewhistle.Desktop.desktop";
}

// A copy of /bin/sleep at path, running; killed and reaped with the object.
class RunningCopy {
 public:
  explicit RunningCopy(const fs::path& path) {
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    char* argv[] = {const_cast<char*>("tidewhistle"), const_cast<char*>("60"), nullptr};
    // posix_spawn returns once the child runs the program: from then on its
    // exe link names the copy.
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~RunningCopy() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0; }
  std::string exeLink() const { return "/proc/" + std::to_string(pid_) + "/exe"; }

 private:
  pid_t pid_ = -1;
};

// A program whose file is replaced (a package upgrade) or removed while it
// runs reads as "… (deleted)" in its exe link. The entry names the path it
// was started from, through the installed link where there is one; a path
// with no program left gets no entry.
TEST(AutostartEntry, AProgramReplacedWhileItRunsIsStartedByItsPath) {
  ConfigHome home;
  const fs::path root = home.dir() / "layout";
  fs::create_directories(root / "usr/lib/tidewhistle");
  fs::create_directories(root / "usr/bin");
  fs::create_directories(root / "build");
  const fs::path installed = root / "usr/lib/tidewhistle/tidewhistle";
  fs::create_symlink("../lib/tidewhistle/tidewhistle", root / "usr/bin/tidewhistle");

  RunningCopy upgraded(installed);
  ASSERT_TRUE(upgraded.running());
  fs::copy_file("/bin/sleep", installed.string() + ".dpkg-new");
  fs::rename(installed.string() + ".dpkg-new", installed);
  ASSERT_EQ(fs::read_symlink(upgraded.exeLink()).string(), installed.string() + " (deleted)");
  std::string program = tw::app::autostartProgramFor(tw::app::programBehind(upgraded.exeLink()));
  EXPECT_EQ(program, (root / "usr/bin/tidewhistle").string());
  auto written = tw::app::writeAutostart(program);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_NE(readFile(entryIn(home)).find("\nExec=" + program + " --background\n"),
            std::string::npos)
      << readFile(entryIn(home));

  fs::remove(entryIn(home));
  const fs::path build = root / "build/tidewhistle";
  RunningCopy removed(build);
  ASSERT_TRUE(removed.running());
  fs::remove(build);
  program = tw::app::autostartProgramFor(tw::app::programBehind(removed.exeLink()));
  EXPECT_EQ(program, build.string());
  written = tw::app::writeAutostart(program);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message.starts_with(build.string() + ": "))
      << written.error().message;
  EXPECT_FALSE(fs::exists(fs::symlink_status(entryIn(home))));

  // A file that bears the suffix in its name is the running one itself.
  const fs::path named = root / "build/tidewhistle (deleted)";
  RunningCopy odd(named);
  ASSERT_TRUE(odd.running());
  EXPECT_EQ(tw::app::programBehind(odd.exeLink()), named.string());
}

// Program paths the entry cannot carry, or from which the desktop would
// start nothing: refused with the reason, and no entry is written.
TEST(AutostartEntry, AProgramPathThatCannotStartGetsNoEntry) {
  ConfigHome home;
  const fs::path dir = home.dir() / "programs";
  auto copyOf = [&](const std::string& name, const char* from) {
    const fs::path path = dir / name;
    fs::create_directories(path.parent_path());
    fs::copy_file(from, path);
    return path.string();
  };
  const std::string plain = copyOf("daten/tidewhistle", "/bin/true");
  fs::permissions(plain, fs::perms(0644));
  struct Case {
    std::string program;
    std::string says;
  };
  const Case cases[] = {
      {copyOf("zeile\nneu/tidewhistle", "/bin/true"), "passt nicht in einen Autostart-Eintrag"},
      {copyOf("kein-utf8-\xff/tidewhistle", "/bin/true"), "passt nicht in einen Autostart-Eintrag"},
      // A valid entry ("%%"), but GLib finds no program under it.
      {copyOf("100%/tidewhistle", "/bin/true"), "„%“"},
      {(dir / "fehlt/tidewhistle").string(), (dir / "fehlt/tidewhistle").string() + ": "},
      {dir.string(), dir.string() + ": keine ausführbare Datei"},
      {plain, plain + ": keine ausführbare Datei"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto written = tw::app::writeAutostart(c.program);
    EXPECT_FALSE(fs::remove(entryIn(home))) << "an entry was written";
    EXPECT_FALSE(written);
    if (!written) {
      EXPECT_NE(written.error().message.find(c.says), std::string::npos) << written.error().message;
    }
  }
}

// A link in the entry's place is replaced by the entry, and removed itself
// when the box is cleared: the file it points to stays as it was.
TEST(AutostartEntry, ALinkInTheEntrysPlaceIsReplacedNotWrittenThrough) {
  ConfigHome home;
  const fs::path entry = entryIn(home);
  const fs::path other = home.dir() / "home" / ".profile";
  const std::string text = "export STREAM=1\n";
  fs::create_directories(entry.parent_path());
  fs::create_directories(other.parent_path());
  { std::ofstream(other) << text; }
  fs::permissions(other, fs::perms(0644));

  fs::create_symlink(other, entry);
  auto written = tw::app::setAutostart(true);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry)));
  EXPECT_EQ(readFile(entry.string()), tw::app::autostartEntry(tw::app::autostartProgram()));
  EXPECT_EQ(readFile(other.string()), text);
  EXPECT_EQ(fs::status(other).permissions(), fs::perms(0644));

  fs::remove(entry);
  fs::create_symlink(other, entry);
  ASSERT_TRUE(tw::app::setAutostart(false));
  EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
  EXPECT_EQ(readFile(other.string()), text);
}

}  // namespace
