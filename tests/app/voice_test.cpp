// The microphone page, the voice switch and the spoken clip: the real window
// under Xvfb, the stand-in recognizer as a real child, a loopback service.
#include "voice/voice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/runtime/gtk_text.h"
#include "app/runtime/main_loop.h"
#include "app/runtime/widgets.h"
#include "app/screens/pairing.h"
#include "app/screens/status_line.h"
#include "app/voice_control/voice_switch.h"
#include "app/window.h"
#include "core/config.h"
#include "harness.h"
#include "support/fake_whisper.h"
#include "support/sound_server.h"
#include "system_bus.h"

using namespace tw::test;

namespace {

using Texts = std::vector<std::string>;

// Every text a label is given, in order, also those replaced before the next
// frame. Stops listening when it goes.
class LabelLog {
 public:
  explicit LabelLog(GtkWidget* label) {
    g_weak_ref_init(&ref_, label);
    id_ = g_signal_connect(label, "notify::label", G_CALLBACK(onNotify), &texts_);
  }
  ~LabelLog() {
    if (GObject* o = G_OBJECT(g_weak_ref_get(&ref_))) {
      g_signal_handler_disconnect(o, id_);
      g_object_unref(o);
    }
    g_weak_ref_clear(&ref_);
  }
  LabelLog(const LabelLog&) = delete;
  LabelLog& operator=(const LabelLog&) = delete;
  const Texts& texts() const { return texts_; }
  std::size_t count(std::string_view t) const {
    return static_cast<std::size_t>(std::count(texts_.begin(), texts_.end(), t));
  }

 private:
  static void onNotify(GObject* o, GParamSpec*, gpointer data) {
    static_cast<Texts*>(data)->push_back(gtk_label_get_text(GTK_LABEL(o)));
  }
  GWeakRef ref_;
  gulong id_ = 0;
  Texts texts_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) had_ = true, old_ = v;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// The lines that explain the two background settings on the microphone page.
const char* const kKeepLine =
    "Schließen blendet das Fenster nur aus: Sprachbefehl und Clip-Kürzel bleiben aktiv, Strg+Q "
    "beendet Tidewhistle ganz.";
const char* const kLoginLine = "Startet Tidewhistle mit der Sitzung im Hintergrund, ohne Fenster.";
// The CLIP-AUSLÖSER block as it is without a desktop portal, a tray item or
// the voice trigger on: each way to make a clip with what it needs.
const char* const kKeyLine =
    "Tastenkürzel: ohne Portal der Arbeitsumgebung – lege in ihren Tastatureinstellungen ein "
    "eigenes Kürzel mit dem D-Bus-Befehl unten an";
const char* const kTrayLine = "Tray: aus – „Im Hintergrund weiterlaufen“ schaltet ihn ein";
const char* const kCommandLine =
    "D-Bus-Befehl: gapplication action example.tidewhistle.Desktop clip";
std::string voiceLine(const std::string& mic) {
  return "Sprachbefehl „Clip erstellen“: VOICE AUS · Mikrofon: " + mic;
}

tw::core::Config saved() {
  return writtenSettings();
}

class Voice : public WindowTest {
 protected:
  void TearDown() override {
    // Whatever a test left running is stopped, and must be gone and reaped.
    if (app.voice.engine) app.voice.engine->Stop();
    EXPECT_TRUE(Eventually([] { return ChildrenOfSelf().empty(); }))
        << "a recognizer or a zombie is left";
    WindowTest::TearDown();
  }

  void connectShell(tw::core::Config cfg) {
    svc.scriptConnected();
    storeConfig(cfg);
    startApp(cfg);
    ASSERT_TRUE(waitForShell());
  }
  void connectShell() { connectShell(configFor("stored-token")); }

  void click(GtkWidget* within, std::string_view text) {
    GtkWidget* b = findButton(within, text);
    ASSERT_NE(b, nullptr) << text;
    gtk_button_clicked(GTK_BUTTON(b));
  }
  void toggleVoice() { click(app.shell.topbar, "Sprachsteuerung"); }

  // Opens the microphone page and waits for the search to end.
  void openMicrophonePage() {
    click(app.shell.topbar, "Mikrofon");
    ASSERT_TRUE(pumpUntil([&] {
      return findLabel(app.shell.content, "AUFNAHMEGERÄT") ||
             findLabelStartingWith(app.shell.content, "Kein Mikrofon erkannt: ");
    }));
  }
  GtkWidget* combo() { return findFirst(app.shell.content, GTK_TYPE_COMBO_BOX_TEXT); }
  std::string activeEntry() {
    return tw::app::cstrOwned(gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo())));
  }
  void choose(const char* id) {
    ASSERT_TRUE(gtk_combo_box_set_active_id(GTK_COMBO_BOX(combo()), id)) << id;
  }
  // id and text of every entry of the device box.
  std::vector<std::pair<std::string, std::string>> entries() {
    std::vector<std::pair<std::string, std::string>> out;
    GtkComboBox* c = GTK_COMBO_BOX(combo());
    GtkTreeModel* model = gtk_combo_box_get_model(c);
    GtkTreeIter it;
    for (bool ok = gtk_tree_model_get_iter_first(model, &it); ok;
         ok = gtk_tree_model_iter_next(model, &it)) {
      gchar* id = nullptr;
      gchar* text = nullptr;
      gtk_tree_model_get(model, &it, gtk_combo_box_get_id_column(c), &id,
                         gtk_combo_box_get_entry_text_column(c), &text, -1);
      out.emplace_back(tw::app::cstrOwned(id), tw::app::cstrOwned(text));
    }
    return out;
  }

  // Every message the status line shows from now on.
  std::unique_ptr<LabelLog> followStatusLine() {
    return std::make_unique<LabelLog>(app.shell.status);
  }

  std::vector<FakeWhisper::Run> listeningRuns() const {
    std::vector<FakeWhisper::Run> out;
    for (auto& r : whisper.Runs()) {
      if (r.args.size() == 18) out.push_back(r);
    }
    return out;
  }
  bool waitForVoiceLabel(std::string_view text, std::chrono::milliseconds limit = 15s) {
    return pumpUntil([&] { return textOf(app.shell.voiceStatus) == text; }, limit);
  }
  bool voiceOnLook() {
    return hasClass(app.shell.voiceStatus, "voice-on") &&
           !hasClass(app.shell.voiceStatus, "voice-off");
  }
  bool voiceOffLook() {
    return hasClass(app.shell.voiceStatus, "voice-off") &&
           !hasClass(app.shell.voiceStatus, "voice-on");
  }

  // A FIFO through which the running stand-in is told what to "hear".
  std::string makeFifo() {
    std::string path = whisper.Dir() + "/say.fifo";
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    whisper.Set("FIFO", path);
    return path;
  }
  bool sayThrough(const std::string& fifo, const std::string& phrase) {
    int fd = -1;
    // Opening for writing fails until the stand-in has the FIFO open.
    pumpUntil([&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
    if (fd < 0) return false;
    const std::string line = "say " + phrase + "\n";
    const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return ok;
  }

  FakeWhisper whisper;
};

// --- the microphone page ------------------------------------------------------

TEST_F(Voice, PageWithoutRecognizerShowsWhyAndSearchesAgain) {
  // Nothing beside the test program, nothing on the search path.
  ScopedEnv noRecognizer("TIDEWHISTLE_WHISPER_STREAM", "");
  ScopedEnv emptyPath("PATH", whisper.Dir());
  connectShell();
  click(app.shell.topbar, "Mikrofon");

  // First stage, at once.
  EXPECT_EQ(labelTexts(app.shell.content),
            (Texts{"Mikrofon & Sprachsteuerung",
                   "Suche Mikrofone über dieselbe SDL-Audio-Schnittstelle, die auch whisper.cpp "
                   "benutzt …"}));
  EXPECT_TRUE(hasClass(findLabel(app.shell.content, "Mikrofon & Sprachsteuerung"), "title"));
  EXPECT_TRUE(hasClass(
      gtk_widget_get_parent(findLabel(app.shell.content, "Mikrofon & Sprachsteuerung")), "panel"));

  const std::string error =
      "Kein Mikrofon erkannt: whisper-stream fehlt – bitte Voice-Setup ausführen";
  ASSERT_TRUE(waitForLabel(error));
  EXPECT_EQ(labelTexts(app.shell.content),
            (Texts{"Mikrofon & Sprachsteuerung",
                   "Tidewhistle benutzt für Voice exakt das hier gewählte Aufnahmegerät. Audio "
                   "bleibt lokal.",
                   error, "IM HINTERGRUND", kKeepLine, kLoginLine, "CLIP-AUSLÖSER", kKeyLine,
                   kTrayLine, voiceLine("keins gewählt"), kCommandLine}));
  EXPECT_TRUE(hasClass(findLabel(app.shell.content, error), "danger"));
  EXPECT_EQ(buttonTexts(app.shell.content), (Texts{"Erneut suchen", "Im Hintergrund weiterlaufen",
                                                   "Beim Anmelden starten", "Kopieren"}));
  EXPECT_TRUE(hasClass(findButton(app.shell.content, "Erneut suchen"), "btn-primary"));
  EXPECT_EQ(combo(), nullptr);

  // With the recognizer back, "Erneut suchen" lists its devices.
  setenv("TIDEWHISTLE_WHISPER_STREAM", FakeWhisperPath().c_str(), 1);
  click(app.shell.content, "Erneut suchen");
  EXPECT_NE(findLabelStartingWith(app.shell.content, "Suche Mikrofone"), nullptr);
  ASSERT_TRUE(waitForLabel("AUFNAHMEGERÄT"));
  EXPECT_EQ(entries(), (std::vector<std::pair<std::string, std::string>>{{"0", "0 · VirtMic"}}));
  EXPECT_TRUE(settle());
  EXPECT_TRUE(listeningRuns().empty());
}

TEST_F(Voice, DevicePageEntriesAndPreselection) {
  connectShell();
  struct Case {
    const char* what;
    const char* devices;
    std::string savedName;
    std::int64_t savedID;
    std::string preselected;
  };
  const Case cases[] = {
      {"saved name present with a changed number", "0=Alpha;3=Beta;1=Gamma", "Beta", 1, "3 · Beta"},
      {"saved name absent: the first device, not the saved number", "0=Alpha;2=Beta", "Gamma", 2,
       "0 · Alpha"},
      {"two devices of the saved name: the later one", "1=Mic;4=Mic;5=Other", "Mic", 5, "4 · Mic"},
      {"no saved name: the saved number", "0=Alpha;2=Beta", "", 2, "2 · Beta"},
      {"no saved name, number absent: the first device", "0=Alpha;2=Beta", "", 7, "0 · Alpha"},
      {"name compared byte for byte", "0=USB Mic;1=usb mic", "usb mic", 0, "1 · usb mic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    whisper.Set("DEVICES", c.devices);
    app.cfg.VoiceDeviceName = c.savedName;
    app.cfg.VoiceCaptureID = c.savedID;
    openMicrophonePage();
    ASSERT_NE(combo(), nullptr);
    EXPECT_EQ(activeEntry(), c.preselected);
  }

  // The page's layout, from the last search.
  EXPECT_EQ(entries(), (std::vector<std::pair<std::string, std::string>>{{"0", "0 · USB Mic"},
                                                                         {"1", "1 · usb mic"}}));
  EXPECT_EQ(labelTexts(app.shell.content),
            (Texts{"Mikrofon & Sprachsteuerung",
                   "Tidewhistle benutzt für Voice exakt das hier gewählte Aufnahmegerät. Audio "
                   "bleibt lokal.",
                   "AUFNAHMEGERÄT",
                   "Wähle dein Stream-Mikrofon. Danach 'Mikrofon testen' und deutlich 'Clip "
                   "erstellen' sagen.",
                   "IM HINTERGRUND", kKeepLine, kLoginLine, "CLIP-AUSLÖSER", kKeyLine, kTrayLine,
                   voiceLine("usb mic"), kCommandLine}));
  EXPECT_TRUE(hasClass(findLabel(app.shell.content, "AUFNAHMEGERÄT"), "eyebrow"));
  Texts named;
  for (auto& b : buttonTexts(app.shell.content))
    if (!b.empty()) named.push_back(b);  // the combo box's own button has no text
  EXPECT_EQ(named, (Texts{"Mikrofon speichern", "Mikrofon testen · sag 'Clip erstellen'",
                          "Geräte neu suchen", "Im Hintergrund weiterlaufen",
                          "Beim Anmelden starten", "Kopieren"}));
  const std::pair<const char*, const char*> buttons[] = {
      {"Mikrofon speichern", "btn-primary"},
      {"Mikrofon testen · sag 'Clip erstellen'", "btn-magenta"},
      {"Geräte neu suchen", "btn-soft"}};
  for (auto [text, cssClass] : buttons) {
    EXPECT_TRUE(hasClass(findButton(app.shell.content, text), cssClass)) << text;
  }
  // Browsing the page neither starts the recognizer nor changes the settings.
  EXPECT_TRUE(listeningRuns().empty());
  EXPECT_EQ(saved().VoiceCaptureID, -1);
  EXPECT_EQ(app.voice.engine, nullptr);
}

TEST_F(Voice, ALateDeviceListLeavesTheNewerPageAlone) {
  connectShell();
  click(app.shell.topbar, "Mikrofon");
  // The user moves on before the search has ended.
  click(sidebarOf(app), "Übersicht");
  ASSERT_TRUE(settle());
  EXPECT_FALSE(whisper.Runs().empty());  // the search did run and come back
  EXPECT_NE(findLabel(app.shell.content, "Dein Kanal auf einen Blick."), nullptr);
  EXPECT_EQ(findLabel(app.shell.content, "Mikrofon & Sprachsteuerung"), nullptr);
}

TEST_F(Voice, SaveWithVoiceOffStoresTheDeviceAndListensNowhere) {
  whisper.Set("DEVICES", "0=Alpha;3=Beta");
  connectShell();
  openMicrophonePage();

  // Nothing chosen: refused.
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo()), -1);
  for (const char* b : {"Mikrofon speichern", "Mikrofon testen · sag 'Clip erstellen'"}) {
    click(app.shell.content, b);
    EXPECT_EQ(textOf(app.shell.status), "Kein Mikrofon gewählt") << b;
    EXPECT_TRUE(hasClass(app.shell.status, "danger")) << b;
  }
  EXPECT_FALSE(saved().VoiceEnabled);
  EXPECT_EQ(saved().VoiceCaptureID, -1);

  choose("3");
  click(app.shell.content, "Mikrofon speichern");
  // Said once the file holds the choice (it is written off the main loop).
  ASSERT_TRUE(pumpUntil([&] { return textOf(app.shell.status) == "Mikrofon gespeichert: Beta"; }))
      << textOf(app.shell.status);
  EXPECT_FALSE(hasClass(app.shell.status, "danger"));
  EXPECT_EQ(textOf(app.shell.voiceStatus), "VOICE AUS");
  EXPECT_TRUE(voiceOffLook());
  auto cfg = saved();
  EXPECT_EQ(cfg.VoiceCaptureID, 3);
  EXPECT_EQ(cfg.VoiceDeviceName, "Beta");
  EXPECT_FALSE(cfg.VoiceEnabled);
  EXPECT_EQ(cfg.Token, "stored-token");
  EXPECT_EQ(cfg.BaseURL, svc.url());
  ASSERT_TRUE(settle());
  EXPECT_TRUE(listeningRuns().empty());
  EXPECT_EQ(app.voice.engine, nullptr);

  // Searching again now preselects the saved device.
  click(app.shell.content, "Geräte neu suchen");
  ASSERT_TRUE(pumpUntil([&] { return combo() != nullptr; }));
  EXPECT_EQ(activeEntry(), "3 · Beta");
}

// Settings that cannot be written change nothing for this run, but the next
// start would not know the choice: the status line says so, whichever save
// it was.
TEST_F(Voice, ASettingsFileThatCannotBeWrittenIsShownInTheStatusLine) {
  whisper.Set("DEVICES", "0=Alpha;3=Beta");
  connectShell();
  // A file where the settings folder belongs (the tests run as root, whom
  // permissions would not stop).
  const auto folder = home.dir() / "config" / "tidewhistle-desktop";
  std::filesystem::remove_all(folder);
  std::ofstream(folder) << "kein Ordner";
  const std::string warning =
      "Einstellungen konnten nicht gespeichert werden: " + folder.string() + ": ";

  openMicrophonePage();
  choose("3");
  click(app.shell.content, "Mikrofon speichern");
  auto warned = [&] { return textOf(app.shell.status).starts_with(warning); };
  ASSERT_TRUE(pumpUntil(warned)) << textOf(app.shell.status);
  EXPECT_TRUE(hasClass(app.shell.status, "danger"));
  EXPECT_EQ(app.cfg.VoiceDeviceName, "Beta") << "the choice holds for this run";

  // Switching the trigger on saves too.
  tw::app::setStatusLine(app, "bereit", false);
  toggleVoice();
  ASSERT_TRUE(pumpUntil([&] { return voiceOnLook(); }));
  ASSERT_TRUE(pumpUntil(warned)) << textOf(app.shell.status);
  EXPECT_TRUE(hasClass(app.shell.status, "danger"));
}

TEST_F(Voice, SaveWithVoiceOnRestartsTheRecognizerOnTheNewDevice) {
  whisper.Set("DEVICES", "0=Alpha;3=Beta");
  auto cfg = configFor("stored-token");
  cfg.VoiceDeviceName = "Alpha";
  connectShell(cfg);
  toggleVoice();
  ASSERT_TRUE(waitForVoiceLabel("MIKROFON BEREIT · Alpha"));
  ASSERT_EQ(listeningRuns().size(), 1U);
  const pid_t first = listeningRuns()[0].pid;
  EXPECT_EQ(listeningRuns()[0].args[17], "0");

  openMicrophonePage();
  EXPECT_EQ(activeEntry(), "0 · Alpha");
  choose("3");
  auto status = followStatusLine();
  click(app.shell.content, "Mikrofon speichern");
  ASSERT_TRUE(pumpUntil([&] { return status->count("Mikrofon gespeichert: Beta") == 1U; }));
  ASSERT_TRUE(waitForVoiceLabel("MIKROFON BEREIT · Beta"));
  EXPECT_TRUE(voiceOnLook());
  EXPECT_TRUE(Eventually([&] { return ProcessEnded(first); }));
  auto runs = listeningRuns();
  ASSERT_EQ(runs.size(), 2U);
  EXPECT_EQ(runs[1].args[17], "3");
  EXPECT_FALSE(ProcessEnded(runs[1].pid));
  cfg = saved();
  EXPECT_TRUE(cfg.VoiceEnabled);
  EXPECT_EQ(cfg.VoiceCaptureID, 3);
  EXPECT_EQ(cfg.VoiceDeviceName, "Beta");
}

TEST_F(Voice, TestWithVoiceOffStartsListeningAndAsksToSpeak) {
  whisper.Set("DEVICES", "0=Alpha;3=Beta");
  connectShell();
  openMicrophonePage();
  choose("3");
  click(app.shell.content, "Mikrofon testen · sag 'Clip erstellen'");
  // The prompt comes once the recognizer has been started.
  ASSERT_TRUE(pumpUntil([&] {
    return textOf(app.shell.status) == "MIKROTEST: Sag jetzt deutlich 'Clip erstellen'";
  }));
  EXPECT_FALSE(hasClass(app.shell.status, "danger"));
  EXPECT_TRUE(voiceOnLook());
  ASSERT_NE(app.voice.engine, nullptr);
  auto cfg = saved();
  EXPECT_TRUE(cfg.VoiceEnabled);
  EXPECT_EQ(cfg.VoiceCaptureID, 3);
  EXPECT_EQ(cfg.VoiceDeviceName, "Beta");
  ASSERT_TRUE(waitForVoiceLabel("MIKROFON BEREIT · Beta"));
  ASSERT_EQ(listeningRuns().size(), 1U);
  EXPECT_EQ(listeningRuns()[0].args[17], "3");
}

TEST_F(Voice, TestShowsItsPromptAlsoAfterAFailedStart) {
  whisper.Set("DEVICES", "0=Alpha");
  connectShell();
  openMicrophonePage();
  // The model disappears between the page's search and the test.
  ASSERT_TRUE(std::filesystem::remove(whisper.Model()));
  auto status = followStatusLine();
  click(app.shell.content, "Mikrofon testen · sag 'Clip erstellen'");
  ASSERT_TRUE(pumpUntil([&] {
    return textOf(app.shell.status) == "MIKROTEST: Sag jetzt deutlich 'Clip erstellen'";
  }));
  EXPECT_EQ(status->texts(),
            (Texts{"Sprachmodell ggml-tiny.bin fehlt – bitte Voice-Setup ausführen",
                   "MIKROTEST: Sag jetzt deutlich 'Clip erstellen'"}));
  EXPECT_FALSE(hasClass(app.shell.status, "danger"));
  EXPECT_EQ(textOf(app.shell.voiceStatus), "VOICE FEHLT");
  EXPECT_TRUE(voiceOffLook());
  auto cfg = saved();
  EXPECT_FALSE(cfg.VoiceEnabled);
  EXPECT_EQ(cfg.VoiceDeviceName, "Alpha");
  EXPECT_EQ(cfg.VoiceCaptureID, 0);
  EXPECT_TRUE(listeningRuns().empty());
}

TEST_F(Voice, ASavedMicrophoneThatIsMissingIsWaitedForNotReplaced) {
  // Voice switched on by the test button with Beta chosen; then Beta is gone
  // and only Alpha is listed when voice starts at the next connect.
  whisper.Set("DEVICES", "0=Alpha;1=Beta");
  connectShell();
  openMicrophonePage();
  choose("1");
  whisper.Set("DEVICES", "0=Alpha");
  auto status = followStatusLine();
  click(app.shell.content, "Mikrofon testen · sag 'Clip erstellen'");
  ASSERT_TRUE(waitForVoiceLabel("MIKROFON FEHLT · Beta"));
  ASSERT_TRUE(settle());
  // Nothing listens on Alpha; the switch stays on, in the settings too.
  EXPECT_TRUE(listeningRuns().empty());
  EXPECT_TRUE(voiceOnLook());
  EXPECT_TRUE(app.cfg.VoiceEnabled);
  EXPECT_TRUE(saved().VoiceEnabled);
  EXPECT_EQ(saved().VoiceDeviceName, "Beta");
  EXPECT_EQ(status->count("kein Mikrofon von SDL/whisper-stream erkannt"), 0U);
  EXPECT_EQ(textOf(app.shell.status), "MIKROTEST: Sag jetzt deutlich 'Clip erstellen'");

  // The switch turns off as usual.
  toggleVoice();
  EXPECT_EQ(textOf(app.shell.voiceStatus), "VOICE AUS");
  EXPECT_TRUE(voiceOffLook());
  EXPECT_FALSE(saved().VoiceEnabled);
}

// --- the switch and its label -------------------------------------------------

TEST_F(Voice, LabelThroughStartReadyStopAndAFailedStart) {
  connectShell();
  LabelLog label(app.shell.voiceStatus);
  toggleVoice();
  // The devices are listed in the background; the switch is on once the
  // recognizer has been started on their result.
  EXPECT_EQ(textOf(app.shell.voiceStatus), "VOICE STARTET …");
  EXPECT_TRUE(voiceOffLook());
  ASSERT_TRUE(waitForVoiceLabel("MIKROFON BEREIT · VirtMic"));
  EXPECT_TRUE(saved().VoiceEnabled);
  EXPECT_EQ(label.texts(), (Texts{"VOICE STARTET …", "VOICE AKTIV", "VOICE AKTIV · VirtMic",
                                  "MIKROFON BEREIT · VirtMic"}));
  EXPECT_TRUE(voiceOnLook());
  ASSERT_EQ(listeningRuns().size(), 1U);
  const pid_t recognizer = listeningRuns()[0].pid;

  toggleVoice();
  EXPECT_EQ(textOf(app.shell.voiceStatus), "VOICE AUS");
  EXPECT_TRUE(voiceOffLook());
  EXPECT_FALSE(saved().VoiceEnabled);
  EXPECT_TRUE(Eventually([&] { return ProcessEnded(recognizer); }));
  ASSERT_TRUE(settle());
  EXPECT_EQ(textOf(app.shell.voiceStatus), "VOICE AUS");  // the engine's own "VOICE AUS" too

  // A start that fails: no microphone any more.
  whisper.Set("DEVICES", "");
  toggleVoice();
  ASSERT_TRUE(waitForVoiceLabel("VOICE FEHLT"));
  EXPECT_TRUE(voiceOffLook());
  EXPECT_EQ(textOf(app.shell.status), "kein Mikrofon von SDL/whisper-stream erkannt");
  EXPECT_TRUE(hasClass(app.shell.status, "danger"));
  EXPECT_FALSE(saved().VoiceEnabled);
  EXPECT_FALSE(app.cfg.VoiceEnabled);
  EXPECT_EQ(listeningRuns().size(), 1U);
}

TEST_F(Voice, ARecognizerEndingByItselfIsStartedAgain) {
  const std::string fifo = makeFifo();
  connectShell();
  toggleVoice();
  ASSERT_TRUE(waitForVoiceLabel("MIKROFON BEREIT · VirtMic"));
  ASSERT_EQ(listeningRuns().size(), 1U);
  LabelLog label(app.shell.voiceStatus);

  int fd = -1;
  ASSERT_TRUE(pumpUntil([&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
  ASSERT_EQ(write(fd, "exit 0\n", 7), 7);
  close(fd);
  ASSERT_TRUE(
      pumpUntil([&] { return textOf(app.shell.status) == "Spracherkennung beendet: unerwartet"; }));
  EXPECT_TRUE(hasClass(app.shell.status, "danger"));
  EXPECT_TRUE(voiceOnLook());
  EXPECT_TRUE(saved().VoiceEnabled);

  // A second later it listens again, through the usual start.
  ASSERT_TRUE(pumpUntil([&] { return listeningRuns().size() == 2; }, 30s));
  ASSERT_TRUE(waitForVoiceLabel("MIKROFON BEREIT · VirtMic"));
  EXPECT_EQ(label.texts(), (Texts{"VOICE STARTET …", "VOICE AKTIV", "VOICE AKTIV · VirtMic",
                                  "MIKROFON BEREIT · VirtMic"}));
  EXPECT_TRUE(voiceOnLook());
  EXPECT_TRUE(saved().VoiceEnabled);
  EXPECT_TRUE(ProcessEnded(listeningRuns()[0].pid));

  // The next click turns the switch off.
  toggleVoice();
  EXPECT_EQ(textOf(app.shell.voiceStatus), "VOICE AUS");
  EXPECT_FALSE(saved().VoiceEnabled);
  EXPECT_TRUE(Eventually([&] { return ProcessEnded(listeningRuns()[1].pid); }));
}

TEST_F(Voice, AfterFiveEndsWithinTwoMinutesTheSwitchGivesUp) {
  whisper.Set("SCENARIO", "crash");
  connectShell();
  auto status = followStatusLine();
  toggleVoice();
  // Restarted after 1, 2, 4 and 8 s; the fifth end is the last.
  ASSERT_TRUE(waitForVoiceLabel("VOICE FEHLT", 90s));
  EXPECT_EQ(listeningRuns().size(), 5U);
  EXPECT_EQ(status->count("Spracherkennung beendet: Signal 11 (SIGSEGV)"), 5U);
  EXPECT_EQ(textOf(app.shell.status), "Spracherkennung beendet: Signal 11 (SIGSEGV)");
  EXPECT_TRUE(hasClass(app.shell.status, "danger"));
  EXPECT_TRUE(voiceOffLook());
  EXPECT_FALSE(saved().VoiceEnabled);
  // It stays given up.
  pumpFor(3s);
  EXPECT_EQ(listeningRuns().size(), 5U);
  EXPECT_EQ(textOf(app.shell.voiceStatus), "VOICE FEHLT");
}

TEST_F(Voice, SwitchedOffStaysOffAfterARestart) {
  auto cfg = configFor("stored-token");
  cfg.VoiceEnabled = true;
  connectShell(cfg);
  // Connecting started the recognizer, because the settings said so.
  ASSERT_TRUE(waitForVoiceLabel("MIKROFON BEREIT · VirtMic"));
  ASSERT_EQ(listeningRuns().size(), 1U);
  toggleVoice();
  EXPECT_FALSE(saved().VoiceEnabled);
  EXPECT_TRUE(Eventually([&] { return ProcessEnded(listeningRuns()[0].pid); }));

  // The next run of the program, from the saved settings.
  tw::app::App next;
  next.cfg = saved();
  EXPECT_EQ(next.cfg.Token, "stored-token");
  tw::app::init(next);
  ASSERT_TRUE(pumpUntil([&] {
    return next.shell.content && !findLabel(next.shell.content, "Lade Bereich …") &&
           findLabel(next.shell.content, "Dein Kanal auf einen Blick.");
  }));
  ASSERT_TRUE(settle());
  EXPECT_EQ(textOf(next.shell.voiceStatus), "VOICE AUS");
  EXPECT_EQ(next.voice.engine, nullptr);
  EXPECT_EQ(listeningRuns().size(), 1U);
}

// --- the spoken clip ----------------------------------------------------------

TEST_F(Voice, CommandSpokenTwiceWithin12SecondsMakesOneClip) {
  svc.on("execute:create_clip", okJSON(R"("message":"Clip erstellt: clips.example/v1")"));
  // The second command a second after the first, then something else, so the
  // test knows when everything the two commands caused has been shown.
  whisper.Set("SAY", "Clip erstellen.|Clip erstellen.|Ende");
  whisper.Set("DELAY_MS", "1000");
  connectShell();
  auto status = followStatusLine();
  toggleVoice();
  ASSERT_TRUE(pumpUntil([&] { return status->count("GEHÖRT: ende") == 1; }, 30s));
  ASSERT_TRUE(settle());
  EXPECT_EQ(status->count("GEHÖRT: clip erstellen"), 2U);
  EXPECT_EQ(status->count("Sprachbefehl erkannt · Clip wird erstellt"), 1U);
  EXPECT_EQ(svc.count("execute:create_clip"), 1U);
  auto reqs = svc.requests();
  auto clip = std::find_if(reqs.begin(), reqs.end(),
                           [](const Recorded& r) { return r.key == "execute:create_clip"; });
  ASSERT_NE(clip, reqs.end());
  EXPECT_EQ(clip->params["source"], "voice");
  EXPECT_EQ(status->count("Clip erstellt: clips.example/v1"), 1U);
  EXPECT_TRUE(gtk_widget_get_sensitive(app.shell.clipBtn));

  // The first command's messages, in the order the handler shows them.
  const Texts& t = status->texts();
  auto heard = std::find(t.begin(), t.end(), "GEHÖRT: clip erstellen");
  ASSERT_GE(std::distance(heard, t.end()), 3);
  EXPECT_EQ(*(heard + 1), "Sprachbefehl erkannt · Clip wird erstellt");
  EXPECT_EQ(*(heard + 2), "Twitch-Clip wird erstellt …");
}

TEST_F(Voice, VoiceClipWhileAButtonClipRunsIsNotSent) {
  svc.on("execute:create_clip", Reply{200, R"({"ok":true,"message":"Clip vom Knopf"})", "first"});
  const std::string fifo = makeFifo();
  connectShell();
  toggleVoice();
  ASSERT_TRUE(waitForVoiceLabel("MIKROFON BEREIT · VirtMic"));

  gtk_button_clicked(GTK_BUTTON(app.shell.clipBtn));
  EXPECT_FALSE(gtk_widget_get_sensitive(app.shell.clipBtn));
  ASSERT_TRUE(pumpUntil([&] { return svc.count("execute:create_clip") == 1; }));
  ASSERT_TRUE(sayThrough(fifo, "Clip erstellen."));
  ASSERT_TRUE(
      pumpUntil([&] { return textOf(app.shell.status) == "Clip wird bereits erstellt …"; }));
  EXPECT_FALSE(gtk_widget_get_sensitive(app.shell.clipBtn));

  svc.open("first");
  ASSERT_TRUE(pumpUntil([&] { return textOf(app.shell.status) == "Clip vom Knopf"; }));
  EXPECT_TRUE(gtk_widget_get_sensitive(app.shell.clipBtn));
  ASSERT_TRUE(settle());
  EXPECT_EQ(svc.count("execute:create_clip"), 1U);
  EXPECT_EQ(svc.requests().back().params["source"], "desktop");
}

// --- a start that lists in the background ---------------------------------------

// Counts main-loop turns while the recognizer's device listing still runs.
class Heartbeat {
 public:
  explicit Heartbeat(std::function<bool()> listing) : listing_(std::move(listing)) {
    id_ = g_timeout_add(10, onBeat, this);
  }
  ~Heartbeat() { g_source_remove(id_); }
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  int whileListing() const { return whileListing_; }

 private:
  static gboolean onBeat(gpointer self) {
    auto* h = static_cast<Heartbeat*>(self);
    if (h->listing_()) ++h->whileListing_;
    return G_SOURCE_CONTINUE;
  }
  std::function<bool()> listing_;
  guint id_ = 0;
  int whileListing_ = 0;
};

class VoiceStart : public Voice {
 protected:
  std::vector<FakeWhisper::Run> listingRuns() const {
    std::vector<FakeWhisper::Run> out;
    for (auto& r : whisper.Runs()) {
      if (r.args.size() == 10) out.push_back(r);
    }
    return out;
  }
};

TEST_F(VoiceStart, TheWindowKeepsRunningWhileTheListingHangs) {
  // The listing never prints its open line; its 5 s deadline ends it.
  whisper.Set("LISTING_HANG", "1");
  connectShell();
  Heartbeat beat([&] { return textOf(app.shell.voiceStatus) == "VOICE STARTET …"; });
  toggleVoice();
  // The click has returned before the listing has, and the main loop keeps
  // turning while it runs.
  EXPECT_TRUE(tw::app::voiceStarting(app));
  EXPECT_EQ(textOf(app.shell.voiceStatus), "VOICE STARTET …");
  ASSERT_TRUE(pumpUntil([&] { return beat.whileListing() >= 3 || !tw::app::voiceStarting(app); }));
  EXPECT_GE(beat.whileListing(), 3) << "the main loop stood still during the listing";
  EXPECT_TRUE(listeningRuns().empty());
  // The start then has its outcome; the listing has been killed.
  ASSERT_TRUE(pumpUntil([&] { return !tw::app::voiceStarting(app); }, 30s));
  ASSERT_TRUE(settle());
  for (const auto& run : listingRuns()) EXPECT_TRUE(ProcessEnded(run.pid));
}

TEST_F(VoiceStart, AListingThatEndsTooLateStartsNothing) {
  whisper.Set("LISTING_HANG", "1");
  connectShell();
  const std::pair<const char*, bool> cases[] = {{"switched off meanwhile", false},
                                                {"screen replaced meanwhile", true}};
  for (auto [what, replaceScreen] : cases) {
    SCOPED_TRACE(what);
    toggleVoice();
    // Its result can only come back through the main loop, which has not run since.
    ASSERT_TRUE(tw::app::voiceStarting(app));
    if (replaceScreen) {
      tw::app::renderPairing(app);
    } else {
      toggleVoice();
      EXPECT_EQ(textOf(app.shell.voiceStatus), "VOICE AUS");
      EXPECT_TRUE(voiceOffLook());
    }
    // Until the listing has ended and its result has come back.
    ASSERT_TRUE(settle());
    EXPECT_TRUE(listeningRuns().empty());
    EXPECT_FALSE(app.voice.engine->Running());
    EXPECT_FALSE(saved().VoiceEnabled);
    if (!replaceScreen) {
      EXPECT_EQ(textOf(app.shell.voiceStatus), "VOICE AUS");
    }
  }
}

TEST_F(VoiceStart, FastSwitchingNeverPilesUpRecognizers) {
  // Every listing hangs: each start is still listing when the next click
  // comes.
  whisper.Set("LISTING_HANG", "1");
  connectShell();
  auto alive = [] {
    int n = 0;
    for (pid_t p : ChildrenOfSelf()) n += ProcessEnded(p) ? 0 : 1;
    return n;
  };
  int most = 0;
  auto watchFor = [&](std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      g_main_context_iteration(nullptr, FALSE);
      most = std::max(most, alive());
      std::this_thread::sleep_for(2ms);
    }
  };
  for (int i = 0; i < 20; ++i) {
    toggleVoice();
    watchFor(50ms);
  }
  watchFor(500ms);
  EXPECT_LE(most, 1) << "more than one recognizer ran at once";
  EXPECT_EQ(alive(), 0) << "a cancelled listing still runs";
  EXPECT_EQ(textOf(app.shell.voiceStatus), "VOICE AUS");
  ASSERT_TRUE(settle());
  EXPECT_TRUE(listeningRuns().empty());
  EXPECT_FALSE(saved().VoiceEnabled);
}

// --- back-pressure and runs ---------------------------------------------------------

std::size_t stampCount(const std::string& path) {
  std::ifstream in(path);
  return static_cast<std::size_t>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

TEST_F(Voice, AFloodWhileTheWindowIsBusyHoldsTheRecognizerBack) {
  // Thousands of 100 KB lines, as fast as the recognizer can print them.
  whisper.Set("FLOOD", "3000");
  whisper.Set("FLOOD_LEN", "100000");
  const std::string stamps = whisper.Dir() + "/stamps";
  whisper.Set("STAMPS", stamps);
  connectShell();
  auto status = followStatusLine();
  toggleVoice();
  ASSERT_TRUE(pumpUntil([&] { return !listeningRuns().empty(); }));

  // From here this thread does not run the main loop: the window is busy.
  // Either the engine's queue fills up (its readers then wait) or steps pile
  // up for the main loop.
  auto& events = app.voice.engine->Events();
  ASSERT_TRUE(Eventually(
      [&] {
        return events.Size() >= events.Capacity() || tw::app::bridgeStats().queueEntries > 200;
      },
      60s));
  EXPECT_LE(tw::app::bridgeStats().queueEntries, 2U) << "steps pile up for the busy main loop";
  // The recognizer is held back: while the window stays busy it gets no
  // further than what the pipe and one line in the reader hold.
  const std::size_t printed = stampCount(stamps);
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(stampCount(stamps), printed + 3);
  EXPECT_LE(events.Size(), events.Capacity());

  // Once the window is free again the lines flow on, each cut to one line.
  const auto heardBefore = status->texts().size();
  ASSERT_TRUE(pumpUntil([&] { return status->texts().size() >= heardBefore + 10; }));
  std::size_t heard = 0, cut = 0;
  glong longest = 0;
  for (const auto& t : status->texts()) {
    if (t.rfind("GEHÖRT: hallo ", 0) != 0) continue;
    ++heard;
    longest = std::max(longest, g_utf8_strlen(t.c_str(), -1));
    if (t.ends_with("…")) ++cut;
  }
  EXPECT_GE(heard, 10U);
  EXPECT_LE(longest, static_cast<glong>(8 + tw::voice::kHeardTextMax));
  EXPECT_EQ(cut, heard);
}

// A clip command the recognizer heard just before it was stopped, while the
// window was busy: its events are still on their way when the stop happens.
class VoiceRuns : public Voice {
 protected:
  void heardJustBeforeStop(const std::function<void()>& stop) {
    svc.on("execute:create_clip", okJSON(R"("message":"Clip erstellt")"));
    const std::string fifo = makeFifo();
    connectShell();
    toggleVoice();
    ASSERT_TRUE(waitForVoiceLabel("MIKROFON BEREIT · VirtMic"));
    auto status = followStatusLine();
    ASSERT_TRUE(sayThrough(fifo, "Clip erstellen."));
    // Without running the main loop: "heard" and "clip" are on their way.
    ASSERT_TRUE(Eventually([&] {
      return tw::app::bridgeStats().queueEntries + app.voice.engine->Events().Size() >= 2;
    }));
    stop();
    ASSERT_TRUE(settle());
    EXPECT_EQ(svc.count("execute:create_clip"), 0U);
    EXPECT_EQ(status->count("GEHÖRT: clip erstellen"), 0U);
    EXPECT_EQ(status->count("Sprachbefehl erkannt · Clip wird erstellt"), 0U);
  }
};

TEST_F(VoiceRuns, AStoppedRecognizerMakesNoClip) {
  heardJustBeforeStop([&] { toggleVoice(); });
  EXPECT_EQ(textOf(app.shell.voiceStatus), "VOICE AUS");
}

TEST_F(VoiceRuns, ARestartedRecognizerMakesNoClipForTheOldOne) {
  heardJustBeforeStop([&] {
    tw::app::stopVoice(app);
    tw::app::startVoice(app);
    ASSERT_TRUE(waitForVoiceLabel("MIKROFON BEREIT · VirtMic"));
  });
  EXPECT_TRUE(saved().VoiceEnabled);
  EXPECT_EQ(listeningRuns().size(), 2U);
}

// --- the microphone and the sound server come and go ----------------------------

// A real sound server with virtual microphones; the stand-in recognizer
// records from the chosen one in its own process, as the real one does.
class VoiceSound : public Voice {
 protected:
  void SetUp() override {
    Voice::SetUp();
    ASSERT_TRUE(sound.Start()) << "pulseaudio did not start";
    whisper.Set("PULSE", "1");
  }
  void TearDown() override {
    if (app.voice.engine) app.voice.engine->Stop();
    sound.Kill();
    Voice::TearDown();
  }
  void connectWith(const std::string& microphone) {
    auto cfg = configFor("stored-token");
    cfg.VoiceDeviceName = microphone;
    cfg.VoiceCaptureID = 0;
    cfg.VoiceEnabled = true;
    connectShell(cfg);
  }
  // The running recognizer records from this source, and from no other.
  bool recordingOn(const std::string& source) {
    const pid_t recognizer = app.voice.engine ? app.voice.engine->RecognizerPid() : 0;
    auto streams = sound.Streams();
    return recognizer > 0 && !streams.empty() &&
           std::all_of(streams.begin(), streams.end(),
                       [&](const auto& s) { return s.first == source && s.second == recognizer; });
  }
  bool allRecognizersEnded() {
    auto runs = listeningRuns();
    return std::all_of(runs.begin(), runs.end(), [](const auto& r) { return ProcessEnded(r.pid); });
  }

  SoundServer sound;
};

TEST_F(VoiceSound, UnpluggedTheRecognizerStopsAndReturnsWithTheMicrophone) {
  const std::string mic = "Acme USB Mic";
  ASSERT_TRUE(sound.Plug("usbmic", mic));
  connectWith(mic);
  ASSERT_TRUE(waitForVoiceLabel("MIKROFON BEREIT · " + mic));
  ASSERT_TRUE(pumpUntil([&] { return recordingOn("usbmic"); }));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    LabelLog label(app.shell.voiceStatus);
    ASSERT_TRUE(sound.Unplug("usbmic"));
    ASSERT_TRUE(waitForVoiceLabel("MIKROFON GETRENNT · " + mic));
    // No recognizer runs deaf; the switch stays on, in the settings too.
    EXPECT_TRUE(Eventually([&] { return allRecognizersEnded(); }));
    EXPECT_FALSE(app.voice.engine->Running());
    EXPECT_TRUE(voiceOnLook());
    EXPECT_TRUE(saved().VoiceEnabled);
    const auto runs = listeningRuns().size();
    pumpFor(300ms);
    EXPECT_EQ(listeningRuns().size(), runs) << "started while the microphone is gone";

    ASSERT_TRUE(sound.Plug("usbmic", mic));
    ASSERT_TRUE(waitForVoiceLabel("MIKROFON BEREIT · " + mic));
    EXPECT_EQ(label.texts(), (Texts{"MIKROFON GETRENNT · " + mic, "VOICE STARTET …", "VOICE AKTIV",
                                    "VOICE AKTIV · " + mic, "MIKROFON BEREIT · " + mic}));
    EXPECT_TRUE(pumpUntil([&] { return recordingOn("usbmic"); }));
    EXPECT_TRUE(voiceOnLook());
  }
}

TEST_F(VoiceSound, AStreamEndedByTheServerIsOpenedAgain) {
  const std::string mic = "Acme USB Mic";
  ASSERT_TRUE(sound.Plug("usbmic", mic));
  connectWith(mic);
  ASSERT_TRUE(waitForVoiceLabel("MIKROFON BEREIT · " + mic));
  ASSERT_TRUE(pumpUntil([&] { return recordingOn("usbmic"); }));
  const pid_t deaf = app.voice.engine->RecognizerPid();
  LabelLog label(app.shell.voiceStatus);

  // The microphone stays, only the stream goes: the deaf recognizer is
  // replaced by a new one on the same microphone.
  ASSERT_TRUE(sound.EndStreams());
  ASSERT_TRUE(pumpUntil([&] { return label.count("MIKROFON BEREIT · " + mic) == 1; }, 30s));
  EXPECT_EQ(label.texts(), (Texts{"MIKROFON GETRENNT · " + mic, "VOICE STARTET …", "VOICE AKTIV",
                                  "VOICE AKTIV · " + mic, "MIKROFON BEREIT · " + mic}));
  EXPECT_TRUE(ProcessEnded(deaf));
  EXPECT_TRUE(pumpUntil([&] { return recordingOn("usbmic"); }));
  EXPECT_EQ(listeningRuns().size(), 2U);
}

TEST_F(VoiceSound, TheSoundServerGoesAndComesBack) {
  const std::string mic = "Acme USB Mic";
  ASSERT_TRUE(sound.Plug("usbmic", mic));
  connectWith(mic);
  ASSERT_TRUE(waitForVoiceLabel("MIKROFON BEREIT · " + mic));
  ASSERT_TRUE(pumpUntil([&] { return recordingOn("usbmic"); }));

  sound.Kill();
  ASSERT_TRUE(waitForVoiceLabel("MIKROFON GETRENNT · " + mic));
  EXPECT_TRUE(Eventually([&] { return allRecognizersEnded(); }));
  EXPECT_TRUE(saved().VoiceEnabled);

  // Back, and the microphone with it: the watch finds the server again.
  ASSERT_TRUE(sound.Start());
  ASSERT_TRUE(sound.Plug("usbmic", mic));
  ASSERT_TRUE(waitForVoiceLabel("MIKROFON BEREIT · " + mic, 30s));
  EXPECT_TRUE(pumpUntil([&] { return recordingOn("usbmic"); }));
  EXPECT_TRUE(voiceOnLook());
  EXPECT_TRUE(saved().VoiceEnabled);
}

TEST_F(VoiceSound, AMissingMicrophoneIsWaitedForAndFoundBehindAnother) {
  // The webcam is listed first, so the USB microphone comes back as #1.
  ASSERT_TRUE(sound.Plug("webcam", "Acme Webcam C1 Analog Stereo"));
  connectWith("Acme USB Mic");
  ASSERT_TRUE(waitForVoiceLabel("MIKROFON FEHLT · Acme USB Mic"));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(listeningRuns().empty());
  EXPECT_TRUE(sound.Streams().empty()) << "something records from the webcam";
  EXPECT_TRUE(voiceOnLook());
  EXPECT_TRUE(saved().VoiceEnabled);

  ASSERT_TRUE(sound.Plug("usbmic", "Acme USB Mic"));
  ASSERT_TRUE(waitForVoiceLabel("MIKROFON BEREIT · Acme USB Mic"));
  ASSERT_EQ(listeningRuns().size(), 1U);
  EXPECT_EQ(listeningRuns()[0].args[17], "1");
  EXPECT_TRUE(pumpUntil([&] { return recordingOn("usbmic"); }));
  EXPECT_EQ(saved().VoiceDeviceName, "Acme USB Mic");
}

TEST_F(VoiceSound, AMicrophoneTheListingKeepsMissingIsLookedForLessAndLessOften) {
  // The server shows the microphone, the recognizer's listing never has it
  // (it names it otherwise): each look finds it missing again.
  ASSERT_TRUE(sound.Plug("usbmic", "Acme USB Mic"));
  whisper.Set("PULSE", "0");
  whisper.Set("DEVICES", "0=Acme USB Microphone");
  connectWith("Acme USB Mic");
  ASSERT_TRUE(waitForVoiceLabel("MIKROFON FEHLT · Acme USB Mic"));
  const std::size_t first = whisper.Runs().size();
  pumpFor(7500ms);
  // Once a second, that would be about seven more listings; after 1, 2 and
  // 4 s it is three at most.
  const std::size_t looks = whisper.Runs().size() - first;
  EXPECT_GE(looks, 1U);
  EXPECT_LE(looks, 3U);
  EXPECT_TRUE(listeningRuns().empty());
  EXPECT_TRUE(voiceOnLook());
  EXPECT_TRUE(saved().VoiceEnabled);
}

// One wake-up of logind reaches the connection's upkeep and the voice
// trigger alike.
TEST_F(VoiceSound, AResumeRenewsTheSessionAndReplacesARecognizerWithoutItsStream) {
  SystemBus bus;
  ASSERT_TRUE(bus.ok());
  // A recognizer that never opened a stream on the server (it records
  // elsewhere): after a suspend it counts as deaf.
  whisper.Set("PULSE", "0");
  ASSERT_TRUE(sound.Plug("virt", "VirtMic"));
  connectWith("VirtMic");
  ASSERT_TRUE(waitForVoiceLabel("MIKROFON BEREIT · VirtMic"));
  ASSERT_EQ(listeningRuns().size(), 1U);
  ASSERT_TRUE(settle());
  const std::size_t sessions = svc.count("session");
  const std::size_t loads = svc.count("section:overview");

  // Going to sleep changes nothing.
  ASSERT_TRUE(bus.prepareForSleep(true));
  pumpFor(3s);
  EXPECT_EQ(textOf(app.shell.voiceStatus), "MIKROFON BEREIT · VirtMic");
  EXPECT_EQ(svc.count("session"), sessions);

  // The watch subscribes in the background: wake up until it has noticed.
  LabelLog label(app.shell.voiceStatus);
  ASSERT_TRUE(pumpUntil(
      [&] {
        if (label.count("MIKROFON GETRENNT · VirtMic") > 0) return true;
        bus.prepareForSleep(false);
        pumpFor(3s);
        return label.count("MIKROFON GETRENNT · VirtMic") > 0;
      },
      30s));
  ASSERT_TRUE(waitForVoiceLabel("MIKROFON BEREIT · VirtMic"));
  EXPECT_TRUE(ProcessEnded(listeningRuns()[0].pid));
  EXPECT_EQ(listeningRuns().size(), 2U);
  EXPECT_TRUE(saved().VoiceEnabled);
  // The session was renewed and the section shown loaded again.
  EXPECT_GT(svc.count("session"), sessions);
  EXPECT_TRUE(pumpUntil([&] { return svc.count("section:overview") > loads; }));
}

// --- the real program -----------------------------------------------------------

TEST_F(Voice, ClosingTheProgramEndsItsRecognizer) {
  const std::string exe = std::string(TW_BINARY_DIR) + "/src/app/tidewhistle";
  ASSERT_EQ(access(exe.c_str(), X_OK), 0) << exe;
  svc.scriptConnected();
  auto cfg = configFor("stored-token");
  cfg.VoiceEnabled = true;
  storeConfig(cfg);
  const std::string errFile = (home.dir() / "stderr.txt").string();

  const pid_t pid = startProgram(exe, errFile);
  ASSERT_GE(pid, 0);
  const bool listening =
      pumpUntil([&] { return listeningRuns().size() == 1 && windowOfProcess(pid) != 0; }, 30s);
  const bool closed = listening && sendCloseRequest(pid);
  int status = 0;
  pid_t done = 0;
  pumpUntil([&] { return (done = waitpid(pid, &status, WNOHANG)) == pid; }, 20s);
  if (done != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(listening) << "the program did not start its recognizer";
  ASSERT_TRUE(closed);
  ASSERT_EQ(done, pid) << "the program did not end after its window was closed";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const pid_t recognizer = listeningRuns()[0].pid;
  EXPECT_TRUE(Eventually([&] { return ProcessEnded(recognizer); }));
  expectNoSanitizerReport(errFile);
}

}  // namespace
