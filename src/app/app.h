#pragma once
// The application record: the window's own handles and settings, and one
// state record per part of the program (declared in that part's folder),
// held together for the run. A function takes the part it works on; it
// takes the whole record where it joins parts. Everything here runs on the
// GTK main thread. saveSettings is save_settings.h.
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/desktop/activation_state.h"
#include "app/desktop/background_state.h"
#include "app/desktop/trigger_state.h"
#include "app/screens/shell_widgets.h"
#include "app/service/clip_state.h"
#include "app/service/connection_state.h"
#include "app/status_report.h"
#include "app/voice_control/voice_state.h"
#include "core/config.h"

namespace tw::app {

class ResumeWatch;

// The screen the window shows as its root.
enum class Screen { None, Loading, Pairing, ConnectError, Shell };

struct App;

// Called at moments that tests, the start-up benchmark and the measurement
// hook (bench_hook.h) watch; all empty otherwise.
struct Hooks {
  // After a section page or a section error page has been put in place.
  std::function<void(App&)> afterSection;
  // After the status line or the voice label got a new text, with that label.
  std::function<void(App&, GtkWidget* label)> afterStatusText;
  // After the root screen was replaced.
  std::function<void(App&)> afterRoot;
  // After the offline shell chose the wait before its next probe, in seconds.
  std::function<void(App&, int seconds)> probeScheduled;
};

// Made once at start, lives until the process ends. GTK owns the widgets.
struct App {
  // The window and its root screen (window.h).
  GtkWidget* win = nullptr;
  GtkWidget* root = nullptr;
  Screen screen = Screen::None;
  // The shell's widgets while it is the root screen, an empty record otherwise.
  Shell shell;
  // Bumped whenever the root screen or the content page is replaced: a
  // result of background work (screen_jobs.h) checks them before it shows.
  std::uint64_t rootGen = 0;
  std::uint64_t contentGen = 0;
  // The application object (application.h); null in tests that build the
  // window alone.
  GApplication* gapp = nullptr;

  // The settings, written through saveSettings (save_settings.h).
  tw::core::Config cfg;
  // A warning for the status line, shown (danger style) and cleared when the
  // shell is next put up: a settings save failed while no status line existed.
  std::string pendingWarning;
  // Why the settings could not be read at start; the first pairing screen
  // shows it (and it is dropped then).
  std::string settingsProblem;

  // The service: client, manifest, back-off, early requests (service/).
  ConnectionState connection;
  // Hidden starts, the hold and the action start (background_mode.h).
  BackgroundState background;
  // The token that lets the window take the focus (background_mode.h).
  ActivationState activation;
  // The clip request under way (clip.h).
  ClipState clip;
  // The machine's resume from suspend (resume_watch.h), for the connection's
  // upkeep and the voice trigger alike. Declared before the voice record,
  // whose supervisor listens to it, so that it outlives the supervisor.
  std::shared_ptr<ResumeWatch> resume;
  // The voice trigger: its start, engine and supervisor (voice_control/).
  VoiceState voice;
  // The tray item and the clip key (tray_item.h, shortcut_portal.h).
  TriggerState triggers;
  // The status line's setters, once the shell has built it (status_report.h).
  StatusReport status;

  Hooks hooks;
};

}  // namespace tw::app
