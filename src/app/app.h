#pragma once
// The application record every part of the window shares, and saveSettings.
// The window itself is window.h; each screen, desktop part, service flow and
// voice part has a header of its own in its folder. Everything here runs on
// the GTK main thread.
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/desktop/shortcut_portal.h"
#include "app/desktop/tray_item.h"
#include "app/runtime/screen_jobs.h"
#include "app/screens/shell.h"
#include "core/client.h"
#include "core/config.h"
#include "core/error.h"
#include "core/types.h"

namespace tw::voice {
class Engine;
}

namespace tw::app {

struct EarlyConnect;
class ResumeWatch;
struct VoiceSupervisor;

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
  GtkWidget* win = nullptr;
  GtkWidget* root = nullptr;
  Screen screen = Screen::None;
  // The shell's widgets while it is the root screen, an empty record otherwise.
  Shell shell;

  std::shared_ptr<tw::core::Client> client;
  // Proxies and trusted roots, read once on the main thread before any other
  // thread began (early_requests.h): every client made later gets these, never a
  // reading of the environment GTK has changed meanwhile.
  tw::core::NetworkEnvironment network;
  tw::core::Config cfg;
  tw::core::Manifest manifest;
  std::shared_ptr<tw::voice::Engine> voice;
  // A warning for the status line, shown (danger style) and cleared when the
  // shell is next put up: a settings save failed while no status line existed.
  std::string pendingWarning;
  // Why the settings could not be read at start; the first pairing screen
  // shows it (and it is dropped then).
  std::string settingsProblem;
  // The application object (application.h); null in tests that build the
  // window alone.
  GApplication* gapp = nullptr;
  // Requests sent before the window was up (early_requests.h): the connect flow
  // takes `early`'s manifest and hands it on as `earlyOverview`, whose
  // section the first loadSection of "overview" takes. Each is used once.
  std::shared_ptr<EarlyConnect> early;
  std::shared_ptr<EarlyConnect> earlyOverview;

  // Bumped whenever the root screen or the content page is replaced: a
  // result of background work (screen_jobs.h) checks them before it shows.
  std::uint64_t rootGen = 0;
  std::uint64_t contentGen = 0;

  // The device listing of a voice start still under way; startVoice and
  // stopVoice cancel it, so a listing that ends late starts nothing.
  Job voiceStart;
  // The clip request under way: a further clip is not sent while it runs.
  Job clip;
  // Connect attempts that failed in a row: the back-off of the connect error
  // screen (connect_error_screen.h). Back to 0 once the shell is up.
  int reconnectAttempts = 0;

  // Running with the window hidden (background_mode.h): a start with
  // --background (or by an action) that has not shown the window yet; the
  // application's own hold while the window is hidden; whether this run has
  // said it runs on.
  bool startedHidden = false;
  bool held = false;
  bool toldHidden = false;
  // D-Bus started the program for an action (background_mode.h), and that
  // action ("clip" or "voice") until it has run once the shell is up.
  bool actionStart = false;
  std::string startAction;
  // The desktop's activation token for showing the window: what the start or
  // the click that asks for the window carried (application.h,
  // notifications.h, tray_item.h); empty otherwise. Good until
  // activationTokenUntil (g_get_monotonic_time), see offerActivationToken.
  std::string activationToken;
  std::int64_t activationTokenUntil = 0;
  // The subscription to the notification server's click tokens; 0 before the
  // first notification to a freedesktop server.
  unsigned tokenWatch = 0;
  // The machine's resume from suspend (resume_watch.h), for the connection's
  // upkeep and the voice trigger alike. Declared before the supervisor, which
  // listens to it, so that it outlives the supervisor.
  std::shared_ptr<ResumeWatch> resume;
  // Stops, waits for and restarts the switched-on trigger (voice_supervisor.h).
  std::shared_ptr<VoiceSupervisor> voiceSupervisor;

  Hooks hooks;

  // The tray item while "Im Hintergrund weiterlaufen" is on (tray_item.h).
  TrayItemPtr tray;
  // The clip key through the desktop's portal (shortcut_portal.h).
  ShortcutPortalPtr shortcutPortal;
  // Set by the microphone page's CLIP-AUSLÖSER block while it stands; called
  // by the parts whose state it shows (the portal's key, the tray item, the
  // voice label) whenever that state changes.
  std::function<void()> triggersChanged;
};

// Writes a copy of app.cfg to the settings file, off the main loop
// (settings_writer.h). A failure is reported once, in the danger look: in the
// status line when the shell is up as the write ends, otherwise as
// app.pendingWarning for the next shell (a later successful save drops it,
// the file then being current). `then` runs on the main loop once the write
// that carried these settings has ended: `then(true)` once it holds them.
void saveSettings(App& app, std::function<void(bool written)> then = {});

}  // namespace tw::app
