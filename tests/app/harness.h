#pragma once
// Helpers for window tests: a real GTK window under Xvfb, driven through its
// widgets, against a real loopback HTTP server speaking the desktop interface.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/window.h"

namespace tw::test {

using namespace std::chrono_literals;

// --- main loop ------------------------------------------------------------

void initGtk();
// Runs main-loop iterations until cond holds; false on time-out.
bool pumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 15s);
// Runs the main loop for a while, for checks that something did NOT happen.
void pumpFor(std::chrono::milliseconds d);
// Pumps until no background task runs and no step waits for the main loop.
bool settle(std::chrono::milliseconds timeout = 30s);

// --- finding widgets ------------------------------------------------------

// All widgets below root (internal children included), depth first, in
// packing order.
std::vector<GtkWidget*> descendants(GtkWidget* root);
// The visible text of a label, a button's label, an entry or a text view.
std::string textOf(GtkWidget* w);
GtkWidget* findLabel(GtkWidget* root, std::string_view text);
GtkWidget* findLabelStartingWith(GtkWidget* root, std::string_view prefix);
GtkWidget* findButton(GtkWidget* root, std::string_view text);
GtkWidget* findFirst(GtkWidget* root, GType type);
// Texts of all labels (button labels excluded) below root, in order.
std::vector<std::string> labelTexts(GtkWidget* root);
// Texts of all buttons below root, in order.
std::vector<std::string> buttonTexts(GtkWidget* root);
bool hasClass(GtkWidget* w, std::string_view cssClass);
// The shell's sidebar (the box with the class "sidebar"); null without a shell.
GtkWidget* sidebarOf(const tw::app::App& app);

// --- files and configuration ----------------------------------------------

// The settings file as read back once every save handed to the settings
// writer has reached it (a save is written off the main loop).
tw::core::Config writtenSettings();

// A private configuration home for one test: XDG_CONFIG_HOME and HOME point
// into a fresh temporary directory for the life of the object.
class ConfigHome {
 public:
  ConfigHome();
  ~ConfigHome();
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path configFile() const;  // the first candidate
  bool exists() const;
  std::string read() const;  // "" when missing

 private:
  std::filesystem::path dir_;
  std::string oldXdg_, oldHome_;
  bool hadXdg_ = false, hadHome_ = false;
};

// --- the service ----------------------------------------------------------

struct Reply {
  Reply() = default;
  Reply(int status, std::string body, std::string gate = {})
      : status(status), body(std::move(body)), gate(std::move(gate)) {}
  // A reply held until the service is released or stopped: a request that hangs.
  static Reply hanging() {
    Reply r;
    r.hang = true;
    return r;
  }
  // A reply that announces the whole body and breaks off after half of it:
  // the connection is lost, as when the service goes in the middle of it.
  static Reply dropped(std::string body) {
    Reply r{200, std::move(body)};
    r.drop = true;
    return r;
  }

  int status = 200;
  std::string body;
  // The reply is held until this gate is opened (or the service released).
  std::string gate;
  bool hang = false;
  bool drop = false;
};

// A reply of the form {"ok":true, ...members}.
Reply okJSON(std::string_view members);
Reply failJSON(int status, std::string_view error);

struct Recorded {
  std::string method;
  std::string target;  // path and query as sent
  std::string key;     // the action, "section:<id>" for a section
  std::string body;
  std::map<std::string, std::string> params;  // query and form values
  std::string authorization;
};

// A cpp-httplib server on 127.0.0.1 with scripted replies per request key:
// "redeem", "session", "manifest", "section:<id>", "execute:<op>", "flash".
// Unscripted keys answer 404.
class ScriptedService {
 public:
  // port 0: a free port; another: that port, as a service restarted on its
  // old address.
  explicit ScriptedService(int port = 0);
  ~ScriptedService();
  std::string url() const;
  void on(const std::string& key, Reply reply);
  // Called before a reply is sent, on the server's thread.
  void onRequest(std::function<void(const Recorded&)> hook);
  std::vector<Recorded> requests() const;
  std::size_t count(const std::string& key) const;
  void open(const std::string& gate);
  void releaseAll();

  // A typical working service: session, a manifest with the given sections
  // and channel members, and the overview section.
  void scriptConnected(std::string_view sectionsJSON = R"([{"id":"overview","title":"Übersicht"}])",
                       std::string_view channelJSON = R"({"display_name":"Kanal Eins"})");

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool releasedAll_ = false;
  std::map<std::string, bool> gates_;
  std::map<std::string, Reply> replies_;
  std::vector<Recorded> recorded_;
  std::function<void(const Recorded&)> hook_;
};

// A section reply: {"ok":true,"section":{...}}.
std::string sectionJSON(std::string_view id, std::string_view title, std::string_view description,
                        std::string_view dataJSON, std::string_view actionsJSON = "[]");

// --- the fixture ----------------------------------------------------------

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the window with the given configuration, as the entry does.
  void startApp(tw::core::Config cfg);
  // A configuration pointing at the scripted service.
  tw::core::Config configFor(std::string token = "") const;
  // Saves cfg with the program's own writer, as a previous run would have.
  void storeConfig(const tw::core::Config& cfg) const;
  // Waits until the shell is up and its first page is no longer loading.
  bool waitForShell();
  bool waitForLabel(std::string_view text);
  GtkWidget* root() const { return app.root; }

  ConfigHome home;
  ScriptedService svc;
  tw::app::App app;
};

// A real X11 close request (WM_DELETE_WINDOW), as a window manager sends it,
// to the top-level window of the process (found by _NET_WM_PID, since test
// windows of other processes may share the display and the title). False if
// the process has no such window.
bool sendCloseRequest(pid_t pid);
// The viewable top-level X window of process pid, 0 if it has none.
unsigned long windowOfProcess(pid_t pid);

// Starts the real program (exe) as a child with its standard error in
// errFile; -1 when the fork fails.
pid_t startProgram(const std::string& exe, const std::string& errFile);

// Fails the test when a child's standard error (in errFile) holds a
// sanitizer report.
void expectNoSanitizerReport(const std::string& errFile);

// The stand-in service (tidewhistle-demo) as a child process on a free port;
// its first two output lines carry the base URL and the pairing code. The
// destructor stops it. start() is false when the binary is not built.
class DemoService {
 public:
  DemoService() = default;
  DemoService(const DemoService&) = delete;
  DemoService& operator=(const DemoService&) = delete;
  ~DemoService();
  // extraArgs go after "--port 0", e.g. {"--log-requests", FILE}.
  bool start(const std::vector<std::string>& extraArgs = {});
  // Makes the service forget every session at once, through its control.
  bool forgetSessions() const;
  // Stops the service, as stopping it for an update does.
  void stop();
  std::string url, code;

 private:
  pid_t pid_ = -1;
};

}  // namespace tw::test
