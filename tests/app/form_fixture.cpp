/*
 * Runs a loopback HTTP server that records posts, plays a script against a file chooser, and gives
 * the form tests their widget lookups. Requests are handled on httplib's threads while the test
 * runs on its own, so one mutex guards the record, the reply status and the gate, and a condition
 * variable wakes handlers waiting at the gate. The chooser is driven from a GLib timeout because
 * its dialog blocks the caller in a nested main loop. The test class compares the count of toolkit
 * criticals before and after a test and finds controls by their position on the page.
 */
#include "form_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tw::test {

// --- EndpointServer -------------------------------------------------------

EndpointServer::EndpointServer() {
  // One request per connection, so no worker lingers on an idle kept-alive connection when the
  // server stops.
  server_.set_keep_alive_max_count(1);
  // The content reader form of the handler gets the body piece by piece, which is what lets
  // handle() pause in the middle of an upload.
  server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) { handle(req, res, reader); });
  // Binding comes before the thread starts, so port_ is fixed by the time url() can be called.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(1ms);
}

// stopping_ is set before the join because a handler still waiting at the gate would otherwise
// never return and the join would hang.
EndpointServer::~EndpointServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string EndpointServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void EndpointServer::setStatus(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

void EndpointServer::holdReplies() {
  std::lock_guard lock(mu_);
  // hold_ stays set after open(). Later requests then pass the open gate until another call closes
  // it.
  hold_ = true;
  gateOpen_ = false;
}

void EndpointServer::stallAfter(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  stallAt_ = bytes;
  gateOpen_ = false;
}

void EndpointServer::open() {
  {
    std::lock_guard lock(mu_);
    gateOpen_ = true;
  }
  cv_.notify_all();
}

std::uint64_t EndpointServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<Posted> EndpointServer::posts() const {
  std::lock_guard lock(mu_);
  return posts_;
}

std::size_t EndpointServer::count() const {
  std::lock_guard lock(mu_);
  return posts_.size();
}

// The caller must hold the lock. The wait releases it while asleep, so received(), count() and
// open() keep working meanwhile.
void EndpointServer::waitGate(std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [&] { return gateOpen_ || stopping_; });
}

void EndpointServer::handle(const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
  Posted p;
  p.path = req.path;
  p.contentType = req.get_header_value("Content-Type");
  p.userAgent = req.get_header_value("User-Agent");
  p.authorization = req.get_header_value("Authorization");
  if (req.is_multipart_form_data()) {
    reader(
        [&](const httplib::MultipartFormData& f) {
          // httplib announces a part before it delivers its content, so parts.back() below is the
          // part being read.
          p.parts.push_back(Part{f.name, f.filename, f.content_type, {}});
          return true;
        },
        [&](const char* data, std::size_t n) {
          p.parts.back().content.append(data, n);
          std::unique_lock lock(mu_);
          received_ += n;
          // received_ runs on across requests, and the check follows a whole chunk. With a limit
          // of 1000 and chunks of 600 bytes, reading stops at 1200.
          if (stallAt_ > 0 && received_ >= stallAt_) waitGate(lock);
          return true;
        });
  } else {
    reader([&](const char* data, std::size_t n) {
      p.body.append(data, n);
      return true;
    });
  }
  int status = 200;
  {
    std::unique_lock lock(mu_);
    // The post is recorded before the hold, so count() rises while the reply is still withheld.
    // The status is read after it, so setStatus() also affects a held reply.
    posts_.push_back(p);
    if (hold_) waitGate(lock);
    status = status_;
  }
  res.status = status;
  res.set_content("<html>weitergeleitet</html>", "text/html");
}

// --- file chooser -----------------------------------------------------------

namespace {

std::vector<GtkWidget*> chooserDialogs() {
  std::vector<GtkWidget*> out;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data)) out.push_back(GTK_WIDGET(l->data));
  }
  g_list_free(tops);
  return out;
}

struct Driver {
  ChooserScript* script;
  GtkWidget* dialog = nullptr;
  int ticks = 0;
};

std::string cstr(const char* s) {
  return s ? s : "";
}

std::string buttonFor(GtkWidget* dialog, int response) {
  GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  return b && GTK_IS_BUTTON(b) ? cstr(gtk_button_get_label(GTK_BUTTON(b))) : std::string();
}

// Works across ticks: it looks for a visible dialog, records its properties and requests the file,
// then on later ticks waits for the selection and responds. The driver frees itself just before it
// removes its source.
gboolean driveTick(gpointer data) {
  auto* d = static_cast<Driver*>(data);
  ChooserScript& s = *d->script;
  ++d->ticks;
  if (!d->dialog) {
    for (GtkWidget* w : chooserDialogs()) {
      if (gtk_widget_get_visible(w)) d->dialog = w;
    }
    if (!d->dialog) return G_SOURCE_CONTINUE;
    s.seen = true;
    s.title = cstr(gtk_window_get_title(GTK_WINDOW(d->dialog)));
    s.buttons = {buttonFor(d->dialog, GTK_RESPONSE_ACCEPT),
                 buttonFor(d->dialog, GTK_RESPONSE_CANCEL)};
    s.transientFor = gtk_window_get_transient_for(GTK_WINDOW(d->dialog));
    s.modal = gtk_window_get_modal(GTK_WINDOW(d->dialog));
    if (!s.path.empty()) {
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(d->dialog), s.path.c_str());
    }
    return G_SOURCE_CONTINUE;
  }
  // Selecting a file waits for its folder to load; give up after ~10 s.
  if (!s.path.empty() && d->ticks < 500) {
    // ticks also counts the wait for the dialog. One that appears at tick 400 leaves about 100
    // ticks of 20 ms, or 2 s, for the selection before the response is sent anyway.
    char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d->dialog));
    const bool ready = chosen && s.path == chosen;
    g_free(chosen);
    if (!ready) return G_SOURCE_CONTINUE;
  }
  if (s.beforeResponse) s.beforeResponse();
  gtk_dialog_response(GTK_DIALOG(d->dialog), s.response);
  delete d;
  return G_SOURCE_REMOVE;
}

}  // namespace

void driveNextChooser(ChooserScript& script) {
  g_timeout_add(20, driveTick, new Driver{&script});
}

int chooserDialogsAlive() {
  return static_cast<int>(chooserDialogs().size());
}

std::string overviewWith(std::string_view actionsJSON) {
  return sectionJSON("overview", "Übersicht", "Dein Kanal auf einen Blick.",
                     R"({"followers":1200})", actionsJSON);
}

// --- ActionTest -----------------------------------------------------------

namespace {
// Atomic because GLib calls the log handler on whichever thread logs.
std::atomic<guint> criticals{0};

void countingHandler(const gchar* domain, GLogLevelFlags level, const gchar* message,
                     gpointer data) {
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL)) ++criticals;
  g_log_default_handler(domain, level, message, data);
}
}  // namespace

guint criticalsLogged() {
  return criticals.load();
}

void ActionTest::SetUp() {
  WindowTest::SetUp();
  g_log_set_default_handler(countingHandler, nullptr);
  criticalsBefore_ = criticalsLogged();
}

void ActionTest::TearDown() {
  // The window is torn down before the counts are compared, so criticals logged during its
  // destruction fail the test too.
  WindowTest::TearDown();
  EXPECT_EQ(criticalsLogged(), criticalsBefore_) << "toolkit criticals were logged";
}

void ActionTest::showActions(std::string_view actionsJSON) {
  // The replies are scripted before the start because the window requests the overview as soon as
  // it is connected.
  svc.scriptConnected();
  svc.on("section:overview", Reply{200, overviewWith(actionsJSON)});
  svc.on("flash", okJSON(R"("flash":{"message":"Gespeichert."})"));
  startApp(configFor("stored-token"));
  ASSERT_TRUE(waitForShell());
  ASSERT_TRUE(sectionShown());
}

void ActionTest::click(GtkWidget* root, std::string_view text) {
  GtkWidget* b = findButton(root, text);
  ASSERT_NE(b, nullptr) << text;
  gtk_button_clicked(GTK_BUTTON(b));
}

void ActionTest::openForm(std::string_view actionLabel) {
  click(app.shell.content, actionLabel);
  ASSERT_NE(findButton(app.shell.content, "Ausführen"), nullptr) << actionLabel;
}

GtkWidget* ActionTest::pageBox() const {
  GtkWidget* scroller = findFirst(app.shell.content, GTK_TYPE_SCROLLED_WINDOW);
  if (!scroller) return nullptr;
  // GTK puts a child that cannot scroll by itself into a viewport, so the box is searched for
  // among all descendants.
  for (GtkWidget* w : descendants(scroller)) {
    if (GTK_IS_BOX(w)) return w;
  }
  return nullptr;
}

GtkWidget* ActionTest::controlAfter(std::string_view caption) const {
  GtkWidget* page = pageBox();
  if (!page) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(page));
  GtkWidget* found = nullptr;
  // The first match wins, and the page title is a label too: a caption equal to the title would
  // find whatever follows the title. The last child is not tried, having no successor.
  for (GList* l = children; l && l->next; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (GTK_IS_LABEL(w) && textOf(w) == caption) {
      found = GTK_WIDGET(l->next->data);
      break;
    }
  }
  g_list_free(children);
  return found;
}

GtkWidget* ActionTest::formStatus() const {
  GtkWidget* page = pageBox();
  if (!page) return nullptr;
  GtkWidget* last = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(page));
  for (GList* l = children; l; l = l->next) {
    // Only direct children count, so the labels inside the buttons cannot be mistaken for the
    // status.
    if (GTK_IS_LABEL(l->data)) last = GTK_WIDGET(l->data);
  }
  g_list_free(children);
  return last;
}

bool ActionTest::sectionShown() const {
  return app.shell.content &&
         findLabel(app.shell.content, "Dein Kanal auf einen Blick.") != nullptr;
}

}  // namespace tw::test
