#pragma once
// Helpers for the action and form tests: a loopback server for the dashboard
// endpoints that actions post to (form bodies and multipart parts recorded as
// received), and a driver for the file chooser dialog while it runs its own
// main loop. The desktop's stand-ins are in stand_ins/.
#include <gtk/gtk.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace tw::test {

struct Part {
  std::string name;
  std::string filename;
  std::string contentType;
  std::string content;
  bool operator==(const Part&) const = default;
};
// Readable in a failed comparison.
inline void PrintTo(const Part& p, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(p.name) << ", " << ::testing::PrintToString(p.filename)
      << ", " << ::testing::PrintToString(p.contentType) << ", "
      << ::testing::PrintToString(p.content.substr(0, 80)) << "}";
}

struct Posted {
  std::string path;
  std::string contentType;
  std::string userAgent;
  std::string authorization;
  std::string body;         // a form body, as received
  std::vector<Part> parts;  // a multipart body, part by part in order
};

// Answers every POST with `status`. Optionally holds the reply until a gate
// opens, or stops reading a multipart body after a number of bytes until the
// gate opens, so that an upload can be watched while it is under way.
class EndpointServer {
 public:
  EndpointServer();
  ~EndpointServer();
  std::string url(std::string_view path) const;

  void setStatus(int status);
  // The next requests wait for open() before they are answered.
  void holdReplies();
  // The next multipart bodies stop being read after this many bytes until
  // open(); the bytes received so far can be watched with received().
  void stallAfter(std::uint64_t bytes);
  void open();
  std::uint64_t received() const;

  std::vector<Posted> posts() const;
  std::size_t count() const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& reader);
  void waitGate(std::unique_lock<std::mutex>& lock);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 200;
  bool hold_ = false;
  std::uint64_t stallAt_ = 0;
  bool gateOpen_ = false;
  bool stopping_ = false;
  std::uint64_t received_ = 0;
  std::vector<Posted> posts_;
};

// Drives the next file chooser dialog from inside its nested main loop: waits
// for it, optionally selects `path`, runs `beforeResponse`, then responds.
struct ChooserScript {
  std::string path;  // empty: select nothing
  int response = GTK_RESPONSE_ACCEPT;
  std::function<void()> beforeResponse;

  // Filled in while the dialog ran.
  bool seen = false;
  std::string title;
  std::vector<std::string> buttons;
  GtkWindow* transientFor = nullptr;
  bool modal = false;
};
// Installs a timeout source that plays the script; the script must outlive the
// dialog. Call before the click that opens the chooser.
void driveNextChooser(ChooserScript& script);
// File chooser dialogs still alive.
int chooserDialogsAlive();

// The section "overview" with the given actions, served by svc.
std::string overviewWith(std::string_view actionsJSON);

// A connected window whose overview section carries the given actions, an
// endpoint server for their posts and a flash message "Gespeichert.".
//
// A widget touched after its page was destroyed shows as a toolkit critical
// (the toolkit's own type checks read the freed object; the toolkit is not
// built with ASan, so ASan does not see that read): any critical logged during
// a test fails it.
class ActionTest : public WindowTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  void showActions(std::string_view actionsJSON);
  // Clicks the button with this text below root; fails the test if missing.
  void click(GtkWidget* root, std::string_view text);
  // Opens the action's form from the section page.
  void openForm(std::string_view actionLabel);
  // The form page's vertical box (inside the scrolled window).
  GtkWidget* pageBox() const;
  // The widget packed right after the caption label on the form page.
  GtkWidget* controlAfter(std::string_view caption) const;
  // The form's status label: the last label of the page.
  GtkWidget* formStatus() const;
  bool sectionShown() const;

  EndpointServer ep;
  guint criticalsBefore_ = 0;
};

// Toolkit criticals logged in this process so far.
guint criticalsLogged();

}  // namespace tw::test
