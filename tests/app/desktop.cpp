/*
 * Runs tests on a private X server and session bus, and supplies the helpers that press keys, move
 * focus and inspect windows and processes there. The PrivateDesktop constructor starts Xvfb, then
 * dbus-daemon, learns both addresses over pipes and puts them into this process's environment,
 * where GTK, GDBus and forked children pick them up. Helper programs started later report "ready"
 * over the same kind of pipe. The DesktopTest fixture refuses to go on unless that desktop came
 * up. Most X helpers open a short-lived connection of their own through DISPLAY, so they depend on
 * the constructor having run.
 */
#include "desktop.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/desktop/application.h"

namespace tw::test {
namespace {

// Reads one line from fd (the child writes it and keeps running); "" on
// end of file or time-out.
std::string readLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Non-blocking, so that the deadline is looked at between reads; a blocking read would hang on a
  // child that stays silent.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (std::chrono::steady_clock::now() < deadline) {
    char c = 0;
    // One byte at a time, so nothing after the newline is taken out of the pipe.
    const ssize_t n = read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    } else if (n == 0) {
      // End of file before a newline: a partial line is dropped, so a child that died early looks
      // the same as one that said nothing.
      return {};
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return {};
}

// Forks argv with its standard output (toStdout) or the descriptor that an
// argument names as @FD@ into a pipe; the read end comes back in *readFd.
// Standard error goes to errPath when one is given.
pid_t spawnWithPipe(std::vector<std::string> argv, int* readFd, bool toStdout,
                    const std::string& errPath = {}) {
  int p[2];
  if (pipe(p) != 0) return -1;
  for (auto& a : argv) {
    // The child inherits the write end under the same number, and pipe() sets no close-on-exec
    // flag, so the number still holds in the new program. With p[1] = 7, "--print-address=@FD@"
    // becomes "--print-address=7".
    if (auto at = a.find("@FD@"); at != std::string::npos) a.replace(at, 4, std::to_string(p[1]));
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (toStdout) dup2(p[1], 1);
    close(p[0]);
    const int null = open("/dev/null", O_RDWR);
    if (!toStdout) dup2(null, 1);
    const int err =
        errPath.empty() ? -1 : open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Without a log file, or if it cannot be opened, standard error goes to /dev/null.
    dup2(err >= 0 ? err : null, 2);
    // execvp wants a null-terminated array of mutable pointers; these point into argv's strings,
    // which live until the program is replaced.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit, not exit: the child must not run the parent's exit handlers or flush its copied
    // output buffers. The parent notices the failure as end of file on the pipe.
    _exit(127);
  }
  // The parent has to drop its copy of the write end, or readLine would never see end of file when
  // the child dies and would wait out its full time.
  close(p[1]);
  *readFd = p[0];
  return pid;
}

// Ends a child and reaps it, waiting as long as that takes. The guard matters: kill() with 0 or -1
// would signal a whole group of processes. Setting pid to -1 makes a second call harmless, as when
// the destructor follows stopBus.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  pid = -1;
}

// With unix:dir= the daemon picks a socket name inside the directory, so the address is known only
// once the daemon prints it. The services directory is the one installService writes to.
const char* const kBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <servicedir>@DIR@/services</servicedir>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

PrivateDesktop::PrivateDesktop(const std::string& screen) {
  char tmpl[] = "/tmp/tw-desktop-XXXXXX";
  dir_ = mkdtemp(tmpl);

  // Xvfb picks a free display itself. Once in a while on a busy machine it
  // neither names one nor ends; a fresh server then gets another try, and
  // what the servers said is kept for the failure message.
  int fd = -1;
  const std::string xLog = dir_ + "/xvfb.err";
  // Three tries of up to 20 seconds each. The log is opened for appending, so it collects the
  // messages of all of them.
  for (int attempt = 0; attempt < 3 && display_.empty(); ++attempt) {
    // -noreset keeps the server from resetting when its last client leaves, which the short-lived
    // connections of the X helpers could otherwise cause.
    xserver_ = spawnWithPipe(
        {"Xvfb", "-displayfd", "@FD@", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, &fd,
        false, xLog);
    if (xserver_ <= 0) break;
    const std::string n = readLine(fd, std::chrono::seconds(20));
    close(fd);
    if (!n.empty()) {
      display_ = ":" + n;
    } else {
      // SIGKILL instead of stop(): a server that hangs might not act on SIGTERM, and the wait
      // after it would then never return.
      kill(xserver_, SIGKILL);
      waitpid(xserver_, nullptr, 0);
      xserver_ = -1;
    }
  }
  if (display_.empty()) {
    std::ifstream in(xLog);
    std::stringstream said;
    said << in.rdbuf();
    error_ = "Xvfb did not start; it said:\n" + said.str();
    return;
  }

  std::string config = kBusConfig;
  // Ends because the directory name put in cannot itself contain the placeholder.
  for (std::size_t at; (at = config.find("@DIR@")) != std::string::npos;) {
    config.replace(at, 5, dir_);
  }
  std::filesystem::create_directories(dir_ + "/services");
  std::ofstream(dir_ + "/bus.conf") << config;
  // --nofork keeps the daemon our direct child, so that busDaemon_ stays the process to signal and
  // reap.
  busDaemon_ = spawnWithPipe(
      {"dbus-daemon", "--nofork", "--config-file=" + dir_ + "/bus.conf", "--print-address=@FD@"},
      &fd, false);
  if (busDaemon_ > 0) {
    bus_ = readLine(fd, std::chrono::seconds(30));
    close(fd);
  }
  // Empty both when the daemon could not be started and when it printed no address in time.
  if (bus_.empty()) {
    error_ = "dbus-daemon did not start";
    return;
  }
  // Exported only after both servers answered. XOpenDisplay(nullptr) and g_bus_get_sync look here,
  // so this has to come before the first use of either in the process.
  setenv("DISPLAY", display_.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
  // Nothing of the real session may answer for this one.
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_RUNTIME_DIR");
}

// Clients go first, then the bus, then the X server, so that no program loses its server while it
// is still meant to run. The error code keeps remove_all from throwing out of a destructor.
PrivateDesktop::~PrivateDesktop() {
  for (pid_t& pid : standIns_) stop(pid);
  stop(notifier_);
  stop(busDaemon_);
  stop(xserver_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool PrivateDesktop::startNotifications(Server server) {
  const std::string exe = std::string(TW_BINARY_DIR) + "/tests/tw_fake_notifications";
  // Remembered because clickNotification chooses the bus name and object path by it.
  server_ = server;
  std::vector<std::string> argv{exe, dir_ + "/notifications.log"};
  // Goes in right after the program name, ahead of the log path.
  if (server == Server::Gtk) argv.insert(argv.begin() + 1, "--gtk");
  int fd = -1;
  notifier_ = spawnWithPipe(argv, &fd, true);
  if (notifier_ <= 0) return false;
  const std::string ready = readLine(fd, std::chrono::seconds(30));
  // From here on nobody reads the program's standard output; if it wrote there again it would get
  // SIGPIPE.
  close(fd);
  return ready == "ready";
}

pid_t PrivateDesktop::startStandIn(const std::vector<std::string>& argv) {
  int fd = -1;
  pid_t pid = spawnWithPipe(argv, &fd, true);
  if (pid <= 0) return -1;
  const std::string ready = readLine(fd, std::chrono::seconds(30));
  close(fd);
  // Recorded before the answer is judged, so that stopStandIn can find and reap a program that
  // never became ready.
  standIns_.push_back(pid);
  if (ready == "ready") return pid;
  stopStandIn(pid);
  return -1;
}

// Pids not in the list are ignored, so neither a foreign process nor one already stopped gets a
// signal.
void PrivateDesktop::stopStandIn(pid_t pid) {
  auto it = std::find(standIns_.begin(), standIns_.end(), pid);
  if (it == standIns_.end()) return;
  stop(*it);
  standIns_.erase(it);
}

// Reads the log afresh on each call, one entry per line; a file that does not exist yet gives an
// empty list.
std::vector<std::string> PrivateDesktop::notifications() const {
  std::vector<std::string> out;
  std::ifstream in(dir_ + "/notifications.log");
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

namespace {
// The stand-in's actions log: "<id>\t<summary>\t<buttons>" per notification.
std::vector<std::vector<std::string>> actionLines(const std::string& dir) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(dir + "/notifications.log.actions");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      cols.push_back(line.substr(start, tab - start));
    }
    // The rest after the last tab is kept even when empty, so "7\tMail\t" still has three columns:
    // a notification without buttons.
    cols.push_back(line.substr(start));
    // Lines with another number of columns are dropped, such as one with a tab inside the summary.
    if (cols.size() == 3) out.push_back(cols);
  }
  return out;
}
}  // namespace

// The last match wins, so a summary shown twice gives the newer id. 0 means not found.
unsigned PrivateDesktop::notificationID(const std::string& summary) const {
  unsigned id = 0;
  for (const auto& cols : actionLines(dir_)) {
    if (cols[1] == summary) id = static_cast<unsigned>(std::stoul(cols[0]));
  }
  return id;
}

// Also takes the last match. An empty result can mean no such notification or one without buttons.
std::string PrivateDesktop::notificationButtons(const std::string& summary) const {
  std::string buttons;
  for (const auto& cols : actionLines(dir_)) {
    if (cols[1] == summary) buttons = cols[2];
  }
  return buttons;
}

namespace {
// A method call on the private session bus; false if it failed.
bool callOnBus(const char* name, const char* path, const char* iface, const char* method,
               GVariant* args, GVariant** out = nullptr) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  // Takes over a floating args and waits up to 10 seconds. The default main loop does not run
  // meanwhile, so the called program must not need an answer from this process's main loop.
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, iface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  // A caller that passes out owns the reply and has to unref it; otherwise it is dropped here.
  if (out) {
    *out = reply;
  } else {
    g_variant_unref(reply);
  }
  return true;
}
}  // namespace

// Asks the notification program to act as if the user had clicked. True means that it answered the
// call, not that the application has already reacted.
bool PrivateDesktop::clickNotification(unsigned id, const std::string& action,
                                       const std::string& token) {
  const bool gtk = server_ == Server::Gtk;
  return callOnBus(gtk ? "org.gtk.Notifications" : "org.freedesktop.Notifications",
                   gtk ? "/org/gtk/Notifications" : "/org/freedesktop/Notifications",
                   "example.tidewhistle.Test", "InvokeAction",
                   g_variant_new("(uss)", id, action.c_str(), token.c_str()));
}

bool PrivateDesktop::installService(const std::string& command,
                                    const std::vector<std::string>& env) {
  // The service file's own quoting is not a shell's: the command goes into a
  // script of its own.
  const std::string script = dir_ + "/start-service";
  { std::ofstream(script) << "#!/bin/sh\n" << command << "\n"; }
  // The stream above is closed by the end of its block, so the script is complete here. It needs
  // the execute bit for the bus to start it.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  {
    std::ofstream file(dir_ + "/services/" + tw::app::kAppID + ".service");
    file << "[D-BUS Service]\nName=" << tw::app::kAppID << "\nExec=" << script << "\n";
  }
  // As a desktop session hands the bus what its programs need.
  GVariantBuilder vars;
  g_variant_builder_init(&vars, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&vars, "{ss}", "DISPLAY", display_.c_str());
  g_variant_builder_add(&vars, "{ss}", "DBUS_SESSION_BUS_ADDRESS", bus_.c_str());
  for (const auto& kv : env) {
    // Splits at the first '=', so the value may contain more: "A=b=c" gives "A" and "b=c". Entries
    // must have a '='.
    const auto eq = kv.find('=');
    g_variant_builder_add(&vars, "{ss}", kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
  }
  const char* const kDBus = "org.freedesktop.DBus";
  // The environment goes first, then the daemon rereads its configuration and finds the new
  // service file. The second call is skipped if the first fails.
  return callOnBus(kDBus, "/org/freedesktop/DBus", kDBus, "UpdateActivationEnvironment",
                   g_variant_new("(a{ss})", &vars)) &&
         callOnBus(kDBus, "/org/freedesktop/DBus", kDBus, "ReloadConfig", nullptr);
}

// Asks the bus which process holds the name; -1 if nobody does or the call fails.
pid_t PrivateDesktop::ownerPid(const std::string& name) const {
  GVariant* reply = nullptr;
  const char* const kDBus = "org.freedesktop.DBus";
  if (!callOnBus(kDBus, "/org/freedesktop/DBus", kDBus, "GetConnectionUnixProcessID",
                 g_variant_new("(s)", name.c_str()), &reply)) {
    return -1;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

void PrivateDesktop::stopBus() {
  stop(busDaemon_);
}

// --- fixture ----------------------------------------------------------------

void DesktopTest::SetUp() {
  // A fatal failure here skips the test body, but gtest still calls TearDown.
  ASSERT_TRUE(desktop.ok()) << desktop.error();
  WindowTest::SetUp();
  // The bus goes away before this process ends; that must not end the test.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    // Connections from g_bus_get_sync have exit-on-close switched on, which would raise SIGTERM in
    // the test.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }
}

void DesktopTest::TearDown() {
  WindowTest::TearDown();
  // Both may be null, when SetUp failed or the test never called startApplication.
  if (app.win) gtk_widget_destroy(app.win);
  if (gapp) {
    // The window was its last hold; what remains are ours from register.
    g_application_quit(G_APPLICATION(gapp));
  }
}

void DesktopTest::startApplication(tw::core::Config cfg) {
  // cfg is captured by value because the callback outlives this call's parameter.
  gapp = tw::app::newApplication(app, [this, cfg]() { startApp(cfg); });
  GError* error = nullptr;
  ASSERT_TRUE(g_application_register(G_APPLICATION(gapp), nullptr, &error))
      << (error ? error->message : "");
  // A remote instance would mean that another process owns the name; activation would then go
  // there and not open a window here.
  ASSERT_FALSE(g_application_get_is_remote(G_APPLICATION(gapp)));
  g_application_activate(G_APPLICATION(gapp));
  ASSERT_NE(app.win, nullptr);
}

// Sends the action from a separate process, as a desktop would. Returns that program's exit code,
// 127 if it could not be run, and -1 if it timed out or died from a signal.
int DesktopTest::runAction(const std::string& name) {
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("gapplication", "gapplication", "action", tw::app::kAppID, name.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  // Polls while the main loop runs: the application being called may live in this process, and a
  // blocking waitpid would keep it from answering.
  if (!pumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Hands the events straight to GTK without the X server, so X focus plays no part. The window must
// be realized, or there is no GdkWindow to address.
bool pressKey(GtkWidget* window, guint keyval, GdkModifierType mods) {
  GdkWindow* gdkWin = gtk_widget_get_window(window);
  if (!gdkWin) return false;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (!gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_window_get_display(gdkWin)),
                                         keyval, &keys, &n) ||
      n == 0) {
    return false;
  }
  // The first key that yields keyval is used. Modifiers it may need are not worked out; mods has
  // to carry them.
  const guint16 code = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdkWin));
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    // gdk_event_free drops a reference to the window, so the event needs one of its own.
    ev->key.window = GDK_WINDOW(g_object_ref(gdkWin));
    ev->key.send_event = FALSE;
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.state = mods;
    ev->key.keyval = keyval;
    ev->key.hardware_keycode = code;
    // GTK 3 expects input events to name the device they come from.
    gdk_event_set_device(ev, gdk_seat_get_keyboard(seat));
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  }
  return true;
}

// --- X11 helpers ------------------------------------------------------------

namespace {

// Closes the connection on every way out of a helper. d is null when no server answers, so users
// test it first.
struct Display_ {
  Display* d = XOpenDisplay(nullptr);
  ~Display_() {
    if (d) XCloseDisplay(d);
  }
};

}  // namespace

bool focusAway(tw::app::App& app) {
  // Two steps: the server moves the focus at once, but GTK learns of it from an event that the
  // main loop must still handle.
  return focusElsewhere() && pumpUntil([&] { return !gtk_window_is_active(GTK_WINDOW(app.win)); });
}

bool focusWindow(tw::app::App& app) {
  gtk_window_present(GTK_WINDOW(app.win));
  return pumpUntil([&] { return gtk_window_is_active(GTK_WINDOW(app.win)) == TRUE; });
}

// Besides a window this can return 0 for no focus or no connection, and 1 for X's PointerRoot.
unsigned long focusedWindow() {
  Display_ x;
  if (!x.d) return 0;
  Window w = 0;
  int revert = 0;
  XGetInputFocus(x.d, &w, &revert);
  return w;
}

bool focusElsewhere() {
  // A window of a connection that stays open for the rest of the test.
  static Display* d = XOpenDisplay(nullptr);
  // Made on the first call and used again later. Connection and window stay tied to the DISPLAY of
  // that first call.
  static Window other = 0;
  if (!d) return false;
  if (!other) {
    other = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 200, 0, 0, 0);
    XMapRaised(d, other);
    XSync(d, False);
  }
  // Mapping is asynchronous, and focus given to a window that is not yet
  // viewable is an X error, which GDK's handler turns into the end of this
  // process: wait for it (a busy machine may take a while).
  bool viewable = false;
  // At least 10 seconds of waiting in all, 1000 rounds of 10 ms, before giving up.
  for (int i = 0; i < 1000 && !viewable; ++i) {
    XWindowAttributes a{};
    XGetWindowAttributes(d, other, &a);
    viewable = a.map_state == IsViewable;
    if (!viewable) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!viewable) return false;
  XRaiseWindow(d, other);
  XSetInputFocus(d, other, RevertToParent, CurrentTime);
  XSync(d, False);
  // Asks the server back, so true means that the focus really arrived.
  Window w = 0;
  int revert = 0;
  XGetInputFocus(d, &w, &revert);
  return w == other;
}

bool windowHasIcon(unsigned long window, unsigned minSize) {
  Display_ x;
  if (!x.d) return false;
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so up to 4 MiB of icon data is fetched.
  if (XGetWindowProperty(x.d, window, XInternAtom(x.d, "_NET_WM_ICON", False), 0, 1L << 20, False,
                         XA_CARDINAL, &type, &format, &n, &after, &data) != Success ||
      !data) {
    return false;
  }
  // A list of <width> <height> <pixels...>; any size at least minSize counts.
  const auto* v = reinterpret_cast<unsigned long*>(data);
  bool found = false;
  for (unsigned long i = 0; i + 2 <= n;) {
    const unsigned long w = v[i], h = v[i + 1];
    if (w >= minSize && h >= minSize) found = true;
    // Jumps over the pixels to the next header: a 16x16 icon at index 0 takes 2 + 256 items, so
    // the next one starts at 258.
    i += 2 + w * h;
  }
  XFree(data);
  return found;
}

namespace {
// A UTF8_STRING property of a window, "" if it has none.
std::string textProperty(unsigned long window, const char* name) {
  Display_ x;
  if (!x.d) return {};
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // Reads at most 4096 32-bit units, 16384 bytes; longer text is cut. A property of another type
  // yields no items and so an empty string.
  if (XGetWindowProperty(x.d, window, XInternAtom(x.d, name, False), 0, 4096, False,
                         XInternAtom(x.d, "UTF8_STRING", False), &type, &format, &n, &after,
                         &data) != Success ||
      !data) {
    return {};
  }
  std::string text(reinterpret_cast<const char*>(data), n);
  XFree(data);
  return text;
}
}  // namespace

std::string windowTitle(unsigned long window) {
  return textProperty(window, "_NET_WM_NAME");
}

std::string windowStartupID(unsigned long window) {
  return textProperty(window, "_NET_STARTUP_ID");
}

MapWatch::MapWatch() : display_(XOpenDisplay(nullptr)) {
  if (!display_) return;
  // Reports windows mapped directly under the root, that is top-level ones, and not the widgets'
  // windows inside them.
  XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
  // Makes sure the server has the request before the constructor returns, so that a window mapped
  // right afterwards is not missed.
  XSync(display_, False);
}

MapWatch::~MapWatch() {
  if (display_) XCloseDisplay(display_);
}

// Counts since construction, not since the last call; a window hidden and shown again counts
// twice. The XSync brings in what the server has already sent. -1 means no connection.
int MapWatch::mapped() {
  if (!display_) return -1;
  XSync(display_, False);
  while (XPending(display_) > 0) {
    XEvent ev;
    XNextEvent(display_, &ev);
    // Menus and tooltips bypass the window manager; a window does not.
    if (ev.type == MapNotify && !ev.xmap.override_redirect) ++mapped_;
  }
  return mapped_;
}

// Gives the share of pixels in r whose red, green and blue each lie within tolerance of rgb, from
// 0 to 1, or -1 if it cannot be measured. r needs a positive width and height.
double colourShare(unsigned long window, Rect r, unsigned rgb, int tolerance) {
  Display_ x;
  if (!x.d) return -1;
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(x.d, window, &attrs) || attrs.map_state != IsViewable) return -1;
  // Negative coordinates count from the right and the bottom edge.
  const int left = r.x < 0 ? attrs.width + r.x : r.x;
  const int top = r.y < 0 ? attrs.height + r.y : r.y;
  // XGetImage on a rectangle outside the window, or on a window not viewable, is an X error that
  // by default ends the process; hence both tests beforehand.
  if (left < 0 || top < 0 || left + r.w > attrs.width || top + r.h > attrs.height) return -1;
  XImage* img = XGetImage(x.d, window, left, top, static_cast<unsigned>(r.w),
                          static_cast<unsigned>(r.h), AllPlanes, ZPixmap);
  if (!img) return -1;
  auto near = [&](unsigned long a, unsigned long b) {
    // Converted to int first, since an unsigned difference would wrap round instead of going
    // negative.
    return std::abs(static_cast<int>(a) - static_cast<int>(b)) <= tolerance;
  };
  long hits = 0;
  for (int py = 0; py < r.h; ++py) {
    for (int px = 0; px < r.w; ++px) {
      const unsigned long p = XGetPixel(img, px, py);
      // A 24-bit TrueColor visual, as Xvfb gives the tests.
      if (near(p >> 16 & 0xff, rgb >> 16 & 0xff) && near(p >> 8 & 0xff, rgb >> 8 & 0xff) &&
          near(p & 0xff, rgb & 0xff)) {
        ++hits;
      }
    }
  }
  XDestroyImage(img);
  return static_cast<double>(hits) / (static_cast<double>(r.w) * r.h);
}

// x and y are screen coordinates, and the window under the pointer gets the events. Button 5 is
// X's wheel down, one press and release per notch. True says they were sent, not that the program
// has scrolled.
bool wheelDownAt(int x, int y, int notches) {
  Display_ d;
  if (!d.d) return false;
  XTestFakeMotionEvent(d.d, -1, x, y, CurrentTime);
  for (int i = 0; i < notches; ++i) {
    XTestFakeButtonEvent(d.d, 5, True, CurrentTime);
    XTestFakeButtonEvent(d.d, 5, False, CurrentTime);
  }
  XSync(d.d, False);
  return true;
}

bool typeInto(unsigned long window, const std::string& text) {
  Display_ x;
  if (!x.d) return false;
  // XTest keys go to whichever window has the focus, so it is set first. The window must be
  // viewable.
  XSetInputFocus(x.d, window, RevertToParent, CurrentTime);
  XSync(x.d, False);
  const KeyCode shift = XKeysymToKeycode(x.d, XK_Shift_L);
  auto tap = [&](KeySym sym) {
    const KeyCode code = XKeysymToKeycode(x.d, sym);
    if (!code) return false;
    // If the key gives something else without Shift, Shift is held: 'a' is typed plain, 'A' with
    // Shift on the same key. Characters on further levels, such as those behind AltGr, are not
    // covered.
    const bool shifted = XkbKeycodeToKeysym(x.d, code, 0, 0) != sym;
    if (shifted) XTestFakeKeyEvent(x.d, shift, True, CurrentTime);
    XTestFakeKeyEvent(x.d, code, True, CurrentTime);
    XTestFakeKeyEvent(x.d, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(x.d, shift, False, CurrentTime);
    XSync(x.d, False);
    return true;
  };
  for (char c : text) {
    // Latin-1 keysyms equal their character codes, so 'a' (0x61) can be cast directly; text in
    // multi-byte UTF-8 would not come out right. On failure the characters before it have already
    // been typed.
    if (!tap(static_cast<KeySym>(static_cast<unsigned char>(c)))) return false;
  }
  return tap(XK_Return);
}

// --- processes --------------------------------------------------------------

int countProcesses(const std::string& needle) {
  int n = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  while (dirent* e = readdir(proc)) {
    // Process directories have numeric names; the other entries in /proc are passed over.
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    std::string stat = readFile(base + "/stat");
    // A zombie has ended; it only waits to be reaped.
    const auto close = stat.rfind(')');
    // The line reads like "12 (name) S ...", and the name may itself hold parentheses, so the
    // state is sought two places after the last one. A process that ended meanwhile gives an empty
    // string and is skipped.
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::string cmd = readFile(base + "/cmdline");
    // Arguments are separated by NUL bytes; as spaces, a needle can span several of them. The
    // calling process counts too if its own command line matches.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(needle) != std::string::npos) ++n;
  }
  closedir(proc);
  return n;
}

pid_t startProgramWith(const std::string& exe, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& errFile) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 2);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    setenv("NO_AT_BRIDGE", "1", 1);
    // Set after NO_AT_BRIDGE, so env can override it. putenv keeps the pointer it is given, hence
    // the copy.
    for (const auto& kv : env) putenv(strdup(kv.c_str()));
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // No search through PATH: exe must be a path. The parent gets the pid at once and has to reap
    // the child, for example with waitExit.
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// Sleeps between polls without running the main loop, so the program must not depend on this
// process to finish. After the time-out it is killed and reaped, and -1 is returned, as for a
// death by signal.
int waitExit(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// Reads to the end of file instead of asking for the size, which /proc files report as 0. A file
// that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tw::test
