#pragma once
// A desktop session of the test's own, for tests where focus, the session bus
// or notifications matter: a private X server (Xvfb) and a private session bus
// (dbus-daemon), put into this process's environment (DISPLAY,
// DBUS_SESSION_BUS_ADDRESS) before GTK starts and inherited by every child.
// Other test processes on the shared display can then neither take the focus
// nor answer for the application's name.
#include <sys/types.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

struct _XDisplay;  // Xlib's Display

namespace tw::test {

class PrivateDesktop {
 public:
  // Starts the X server, with one screen of this size ("WxHxDEPTH"), and the
  // bus; check ok() afterwards.
  explicit PrivateDesktop(const std::string& screen = "1600x1000x24");
  ~PrivateDesktop();
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;

  bool ok() const { return !display_.empty() && !bus_.empty(); }
  const std::string& error() const { return error_; }

  // Starts the stand-in notification service: the freedesktop one, or GNOME
  // Shell's (org.gtk.Notifications); false if it did not come up.
  enum class Server { Freedesktop, Gtk };
  bool startNotifications(Server server = Server::Freedesktop);
  // The notifications received so far, one "<app>\t<summary>\t<body>" each.
  std::vector<std::string> notifications() const;
  // The id the service gave the last notification with this summary, 0 if none.
  unsigned notificationID(const std::string& summary) const;
  // The buttons of the last notification with this summary, "<action>=<label>;…".
  std::string notificationButtons(const std::string& summary) const;
  // Plays a click on a notification's button (or "default", on its body),
  // handing the application the desktop's activation token for it.
  bool clickNotification(unsigned id, const std::string& action, const std::string& token = {});

  // Makes the bus start `command` (a shell command line) for the
  // application's name, as the installed D-Bus service file does, with the
  // display, the bus and the given variables in its environment.
  bool installService(const std::string& command, const std::vector<std::string>& env);
  // The process that owns a name on the bus, -1 if none does.
  pid_t ownerPid(const std::string& name) const;
  // Ends the session bus, as when the session ends or the bus crashes; every
  // connection to it closes.
  void stopBus();

  // Starts a stand-in service of this desktop (a program of tests/stand_ins that
  // prints "ready" once it owns its name); its pid, or -1 if it did not come
  // up. Stopped with the desktop, or earlier by stopStandIn.
  pid_t startStandIn(const std::vector<std::string>& argv);
  void stopStandIn(pid_t pid);

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, display_, bus_, error_;
  pid_t xserver_ = -1, busDaemon_ = -1, notifier_ = -1;
  std::vector<pid_t> standIns_;
  Server server_ = Server::Freedesktop;
};

// For test names and messages.
inline void PrintTo(PrivateDesktop::Server server, std::ostream* out) {
  *out << (server == PrivateDesktop::Server::Gtk ? "GNOME Shell's" : "freedesktop");
}

// A fixture with a private desktop. The application object of the program
// (application.h) is made by startApplication; its first activation builds
// the window with the given configuration.
class DesktopTest : public WindowTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  void startApplication(tw::core::Config cfg);
  // Runs `gapplication action <app id> <name>` as the desktop's shortcut
  // would, pumping the main loop until it ends; its exit status.
  int runAction(const std::string& name);

  PrivateDesktop desktop;
  GtkApplication* gapp = nullptr;
};

// Delivers a key press and release to the window through GTK's own event
// dispatch, as the display server's events arrive; false if the window is not
// realized or the key has no key code.
bool pressKey(GtkWidget* window, guint keyval, GdkModifierType mods);

// --- X11 helpers for a child program's window ---

// Focus on another window (a game), or on the program's window; false if
// the window's focus did not follow.
bool focusAway(tw::app::App& app);
bool focusWindow(tw::app::App& app);

// The X window that has the input focus.
unsigned long focusedWindow();
// Gives the input focus to a plain X window of our own (made once), as when
// the user switches to a game; false if that did not take.
bool focusElsewhere();
// True if the window carries an icon (_NET_WM_ICON) of at least minSize px.
bool windowHasIcon(unsigned long window, unsigned minSize);
// The window's title (_NET_WM_NAME), "" if it has none.
std::string windowTitle(unsigned long window);
// The window's startup id (_NET_STARTUP_ID), "" if it has none.
std::string windowStartupID(unsigned long window);

// Counts the top-level windows mapped on the display from its making on:
// whatever a program shows, even for a moment.
class MapWatch {
 public:
  MapWatch();
  ~MapWatch();
  MapWatch(const MapWatch&) = delete;
  MapWatch& operator=(const MapWatch&) = delete;
  int mapped();

 private:
  ::_XDisplay* display_ = nullptr;
  int mapped_ = 0;
};
// The share (0..1) of the pixels in r that have the colour rgb (0xRRGGBB),
// each channel within tolerance; -1 when the window is not shown or r does not
// fit. What a user sees, for tests that cannot reach the widgets: a screen
// told apart by the colours of its style sheet.
struct Rect {
  int x, y, w, h;  // negative x, y: from the right or bottom edge
};
double colourShare(unsigned long window, Rect r, unsigned rgb, int tolerance = 0);
// Moves the pointer to (x, y) of the screen and turns the wheel down by
// `notches` (XTest buttons 5), as a user's mouse does; false without X.
bool wheelDownAt(int x, int y, int notches);
// Focuses the window and types the text with XTest, then Return.
bool typeInto(unsigned long window, const std::string& text);

// The number of running processes whose command line contains `needle`.
int countProcesses(const std::string& needle);

// Starts exe with its stderr in errFile and the given extra environment.
pid_t startProgramWith(const std::string& exe, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& errFile);
// Waits for pid to end; its exit status, or -1 after the time-out (then killed).
int waitExit(pid_t pid, std::chrono::milliseconds timeout);
// Reads a whole file; "" when missing.
std::string readFile(const std::string& path);

}  // namespace tw::test
