#pragma once
// The application record and the screens that every part of the window
// reaches through it. Everything here runs on the GTK main thread.
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/client.h"
#include "core/config.h"
#include "core/error.h"
#include "core/types.h"

namespace tw::voice {
class Engine;
}

namespace tw::app {

struct EarlyConnect;

inline constexpr const char* kWindowTitle = "Tidewhistle Desktop 0.1.2 Alpha";
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 800;

// The screen the window shows as its root.
enum class Screen { None, Loading, Pairing, ConnectError, Shell };

// Made once at start, lives until the process ends. GTK owns the widgets; the
// handles here are replaced by whatever operation destroys their widget.
struct App {
  GtkWidget* win = nullptr;
  GtkWidget* root = nullptr;
  GtkWidget* sidebar = nullptr;
  GtkWidget* main = nullptr;
  GtkWidget* content = nullptr;
  GtkWidget* topbar = nullptr;
  std::shared_ptr<tw::core::Client> client;
  tw::core::Config cfg;
  tw::core::Manifest manifest;
  // The section last asked for: a reload and a form's "← Zurück" return to it.
  std::string sectionID;
  std::shared_ptr<tw::voice::Engine> voice;
  // A warning for the status line, shown (danger style) and cleared when the
  // shell is next put up; set when the settings could not be saved after
  // pairing, a moment when no status line exists yet.
  std::string pendingWarning;
  GtkWidget* voiceBtn = nullptr;
  GtkWidget* voiceStatus = nullptr;
  GtkWidget* clipBtn = nullptr;
  GtkWidget* status = nullptr;
  Screen screen = Screen::None;
  // The application object (application.h); null in tests that build the
  // window alone.
  GApplication* gapp = nullptr;
  // Requests sent before the window was up (startup.h): the connect flow
  // takes `early`'s manifest and hands it on as `earlyOverview`, whose
  // section the first loadSection of "overview" takes. Each is used once.
  std::shared_ptr<EarlyConnect> early;
  std::shared_ptr<EarlyConnect> earlyOverview;

  // Bumped whenever the root screen or the content page is replaced. A result
  // that comes back from a background task compares the number it started
  // with, so it never touches a screen that is gone.
  std::uint64_t rootGen = 0;
  std::uint64_t contentGen = 0;

  // The voice trigger's start runs its device listing in the background. Each
  // startVoice and stopVoice bumps voiceStartGen; a listing result that finds
  // another number (or another root screen than voiceStartRoot) is dropped.
  std::uint64_t voiceStartGen = 0;
  std::uint64_t voiceStartRoot = 0;
  bool voiceStartPending = false;

  // Called after a section page or a section error page has been put in
  // place; used by tests and the start-up benchmark, empty otherwise.
  std::function<void(App&)> afterSection;
  // Called after the top bar's status line (`status`) or voice label
  // (`voiceStatus`) got a new text, with that label; used by the measurement
  // hook, empty otherwise.
  std::function<void(App&, GtkWidget* label)> afterStatusText;
  // Called after the root screen was replaced; used by the measurement hook.
  std::function<void(App&)> afterRoot;
};

// --- window and connect flow (app.cpp) ---
void init(App& app);
void applyCSS();
// The compiled-in application style sheet.
const char* styleSheet();
// `screen` says which screen w is, for actions that arrive from outside.
void replaceRoot(App& app, GtkWidget* w, Screen screen = Screen::None);
void setRootLoading(App& app, std::string_view text);
void connect(App& app);
void connectWithClient(App& app);
// The token is only given up when the service itself said no.
bool isRefusal(const tw::Error& e);

// --- pairing screen (pairing.cpp) ---
void renderPairing(App& app);

// --- shell and section pages (shell.cpp) ---
void renderShell(App& app);
void setContent(App& app, GtkWidget* page);
void loadSection(App& app, const std::string& id);
void renderError(App& app, std::string_view text);
void renderSection(App& app, const tw::core::Section& section);
// The top bar's status line: it keeps the text until the next one.
void setStatusLine(App& app, std::string_view text, bool danger);
void createClip(App& app, const std::string& source);

// Data text longer than this goes into a lazily laid-out text view instead of
// a label: a wrapping label measures its whole text at once.
inline constexpr std::size_t kDataLabelLimit = 2048;

}  // namespace tw::app
