/*
 * Drives GTK windows in-process for tests and checks them against scripted HTTP replies. The test
 * thread runs the GTK main loop itself through pumpUntil, so widgets change only while a test is
 * pumping, and the widget finders take fresh snapshots of the tree in between. ScriptedService
 * answers on its own threads; its mutex guards the replies, gates and log that tests change from
 * outside. WindowTest ties a private configuration home, the service and the App together, and its
 * teardown must release held replies before it waits for background work. The rest runs programs
 * as child processes and reaches their windows through a separate X11 connection.
 */
#include "harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/runtime/gtk_text.h"
#include "app/runtime/main_loop.h"
#include "app/runtime/settings_writer.h"
#include "core/config.h"

namespace tw::test {

void initGtk() {
  // The static's initialiser runs once per process, so each later call returns at once.
  static bool done = [] {
    // No accessibility bus under Xvfb; keep GTK from looking for one, unless
    // a test has started one and said so (NO_AT_BRIDGE=0).
    setenv("NO_AT_BRIDGE", "1", 0);
    // The shared virtual display now and then refuses a connection while it is
    // busy with other test processes; a few tries ride that out.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (gtk_init_check(nullptr, nullptr)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    gtk_init(nullptr, nullptr);  // reports the display it could not open, and exits
    return true;
  }();
  (void)done;
}

bool pumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it runs at least once even with a zero
  // timeout, and a result that came true during the last pump still counts.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Sleeps only when GTK is idle: background threads get time to finish, and the wait does not
    // spin.
    if (!gtk_events_pending()) std::this_thread::sleep_for(2ms);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }
  return true;
}

void pumpFor(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  // The extra second keeps the timeout from ending the wait early: for 200 ms the condition turns
  // true at 200 ms, while the limit is 1200 ms.
  pumpUntil([&] { return std::chrono::steady_clock::now() >= until; }, d + 1s);
}

bool settle(std::chrono::milliseconds timeout) {
  return pumpUntil(
      [] {
        // Both numbers come from one snapshot and must be zero together, as either can be zero
        // while the other still stands for work to do.
        auto s = tw::app::bridgeStats();
        return s.runningTasks == 0 && s.queueEntries == 0;
      },
      timeout);
}

tw::core::Config writtenSettings() {
  // Waiting comes first, or the load could read the file from before a pending save. EXPECT does
  // not stop the function, so after a time-out the configuration is still loaded and returned.
  EXPECT_TRUE(tw::app::waitForSettingsWritten(15s)) << "a settings write did not end";
  return tw::core::LoadConfig().config;
}

namespace {
// Adds the widget before its children, which gives parents-first order. gtk_container_forall also
// visits internal children, which gtk_container_foreach would leave out; the vector travels
// through the data pointer because a C callback cannot capture.
void collect(GtkWidget* w, std::vector<GtkWidget*>& out) {
  out.push_back(w);
  if (GTK_IS_CONTAINER(w)) {
    gtk_container_forall(
        GTK_CONTAINER(w),
        [](GtkWidget* child, gpointer data) {
          collect(child, *static_cast<std::vector<GtkWidget*>*>(data));
        },
        &out);
  }
}
}  // namespace

// The root itself is the first element, and a null root gives an empty list, so the finders built
// on this return null for it. The pointers hold no reference and are good only while the widgets
// live.
std::vector<GtkWidget*> descendants(GtkWidget* root) {
  std::vector<GtkWidget*> out;
  if (root) collect(root, out);
  return out;
}

std::string textOf(GtkWidget* w) {
  if (!w) return {};
  if (GTK_IS_LABEL(w)) return gtk_label_get_text(GTK_LABEL(w));
  if (GTK_IS_BUTTON(w)) {
    // GTK returns null for a button without label text, such as one built around a custom child;
    // that becomes an empty string.
    const char* l = gtk_button_get_label(GTK_BUTTON(w));
    return l ? l : "";
  }
  if (GTK_IS_ENTRY(w)) return gtk_entry_get_text(GTK_ENTRY(w));
  if (GTK_IS_TEXT_VIEW(w)) {
    GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
    GtkTextIter a, b;
    gtk_text_buffer_get_bounds(buf, &a, &b);
    // Unlike the label and entry getters, this call returns a newly allocated string. FALSE leaves
    // out text hidden by tags.
    return tw::app::cstrOwned(gtk_text_buffer_get_text(buf, &a, &b, FALSE));
  }
  return {};
}

namespace {
// A GTK button with text holds a label of its own, which descendants also lists. Without this
// test, a search for a label "Save" could return the inside of a "Save" button.
bool insideButton(GtkWidget* w) {
  for (GtkWidget* p = gtk_widget_get_parent(w); p; p = gtk_widget_get_parent(p)) {
    if (GTK_IS_BUTTON(p)) return true;
  }
  return false;
}
}  // namespace

GtkWidget* findLabel(GtkWidget* root, std::string_view text) {
  for (GtkWidget* w : descendants(root)) {
    if (GTK_IS_LABEL(w) && !insideButton(w) && textOf(w) == text) return w;
  }
  return nullptr;
}

GtkWidget* findLabelStartingWith(GtkWidget* root, std::string_view prefix) {
  for (GtkWidget* w : descendants(root)) {
    if (GTK_IS_LABEL(w) && !insideButton(w) && textOf(w).starts_with(prefix)) return w;
  }
  return nullptr;
}

GtkWidget* findButton(GtkWidget* root, std::string_view text) {
  for (GtkWidget* w : descendants(root)) {
    // Toggle, check and other derived buttons match too, since the type check accepts subclasses.
    if (GTK_IS_BUTTON(w) && textOf(w) == text) return w;
  }
  return nullptr;
}

GtkWidget* findFirst(GtkWidget* root, GType type) {
  for (GtkWidget* w : descendants(root)) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) return w;
  }
  return nullptr;
}

std::vector<std::string> labelTexts(GtkWidget* root) {
  std::vector<std::string> out;
  for (GtkWidget* w : descendants(root)) {
    if (GTK_IS_LABEL(w) && !insideButton(w)) out.push_back(textOf(w));
  }
  return out;
}

std::vector<std::string> buttonTexts(GtkWidget* root) {
  std::vector<std::string> out;
  for (GtkWidget* w : descendants(root)) {
    if (GTK_IS_BUTTON(w)) out.push_back(textOf(w));
  }
  return out;
}

GtkWidget* sidebarOf(const tw::app::App& app) {
  for (GtkWidget* w : descendants(app.root)) {
    if (hasClass(w, "sidebar")) return w;
  }
  return nullptr;
}

bool hasClass(GtkWidget* w, std::string_view cssClass) {
  // A string_view need not end in a null byte, so it is copied before it goes to the C call.
  return w && gtk_style_context_has_class(gtk_widget_get_style_context(w),
                                          std::string(cssClass).c_str());
}

// --- ConfigHome -----------------------------------------------------------

ConfigHome::ConfigHome() {
  // mkdtemp replaces the X characters in place, so the template has to be a writable array and not
  // a literal.
  char tmpl[] = "/tmp/tw-app-test-XXXXXX";
  dir_ = mkdtemp(tmpl);
  // The flags tell an unset variable from an empty one, so the destructor can unset the first and
  // restore the second.
  if (const char* v = std::getenv("XDG_CONFIG_HOME")) hadXdg_ = true, oldXdg_ = v;
  if (const char* v = std::getenv("HOME")) hadHome_ = true, oldHome_ = v;
  setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  setenv("HOME", (dir_ / "home").c_str(), 1);
}

ConfigHome::~ConfigHome() {
  if (hadXdg_)
    setenv("XDG_CONFIG_HOME", oldXdg_.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  if (hadHome_)
    setenv("HOME", oldHome_.c_str(), 1);
  else
    unsetenv("HOME");
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing out of the
  // destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::filesystem::path ConfigHome::configFile() const {
  return dir_ / "config" / "tidewhistle-desktop" / "desktop.json";
}

bool ConfigHome::exists() const {
  return std::filesystem::exists(configFile());
}

std::string ConfigHome::read() const {
  std::ifstream in(configFile());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// --- ScriptedService -------------------------------------------------------

Reply okJSON(std::string_view members) {
  // Members come without braces or a leading comma: "a":1 gives {"ok":true,"a":1}, and an empty
  // view gives {"ok":true}.
  std::string body = R"({"ok":true)";
  if (!members.empty()) body.append(",").append(members);
  body.append("}");
  return Reply{200, body};
}

Reply failJSON(int status, std::string_view error) {
  return Reply{status, std::string(R"({"ok":false,"error":")") + std::string(error) + "\"}"};
}

std::string sectionJSON(std::string_view id, std::string_view title, std::string_view description,
                        std::string_view dataJSON, std::string_view actionsJSON) {
  // Everything is inserted unescaped. The id, title and description land between quotes, while
  // data and actions must be complete JSON values.
  std::string s = R"({"ok":true,"section":{"id":")";
  s.append(id).append(R"(","title":")").append(title);
  s.append(R"(","description":")").append(description);
  s.append(R"(","data":)").append(dataJSON);
  s.append(R"(,"actions":)").append(actionsJSON).append("}}");
  return s;
}

ScriptedService::ScriptedService(int port) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  // One request per connection: a kept-alive idle connection would hold the
  // server's shutdown for its whole keep-alive time-out.
  server_.set_keep_alive_max_count(1);
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  if (port > 0) {
    // bind_to_port reports only success, so a failure is turned into -1, which the check below
    // handles together with a failed bind_to_any_port.
    port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
  } else {
    port_ = server_.bind_to_any_port("127.0.0.1");
  }
  if (port_ <= 0) throw std::runtime_error("cannot bind the scripted service");
  // Binding happens before the thread starts, so port_ is fixed for url() and a failed bind throws
  // with no thread to join. The constructor then waits until the server reports that it is
  // running.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(1ms);
}

ScriptedService::~ScriptedService() {
  // Must precede stop and join: a handler still waiting at a gate would keep the server thread
  // from ending.
  releaseAll();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedService::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void ScriptedService::on(const std::string& key, Reply reply) {
  std::lock_guard lock(mu_);
  // Replaces an earlier reply for the key. A request already being held keeps the copy it took.
  replies_[key] = std::move(reply);
}

void ScriptedService::onRequest(std::function<void(const Recorded&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<Recorded> ScriptedService::requests() const {
  std::lock_guard lock(mu_);
  return recorded_;
}

// Requests are logged before their reply is sent, so one that is still held counts as well.
std::size_t ScriptedService::count(const std::string& key) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& r : recorded_) n += r.key == key ? 1 : 0;
  return n;
}

void ScriptedService::open(const std::string& gate) {
  {
    std::lock_guard lock(mu_);
    // A gate stays open once opened, so a request that arrives later passes straight through.
    gates_[gate] = true;
  }
  cv_.notify_all();
}

void ScriptedService::releaseAll() {
  {
    std::lock_guard lock(mu_);
    // There is no way back: after this, hanging and gated replies are sent without waiting.
    releasedAll_ = true;
  }
  cv_.notify_all();
}

// Scripts only the overview page. Other sections named in sectionsJSON need their own on() call,
// or they get the 404 reply.
void ScriptedService::scriptConnected(std::string_view sectionsJSON, std::string_view channelJSON) {
  on("session", okJSON(R"("api_version":"2","csrf":"c5rf","channel":{})"));
  on("manifest", okJSON(std::string(R"("api_version":"2","sections":)") +
                        std::string(sectionsJSON) + R"(,"channel":)" + std::string(channelJSON)));
  on("section:overview",
     Reply{200, sectionJSON("overview", "Übersicht", "Dein Kanal auf einen Blick.",
                            R"({"followers":1200,"live":true})")});
}

void ScriptedService::handle(const httplib::Request& req, httplib::Response& res) {
  Recorded r;
  r.method = req.method;
  r.target = req.target;
  r.body = req.body;
  // Where a name is sent more than once, the last value stays.
  for (const auto& [k, v] : req.params) r.params[k] = v;
  r.authorization = req.get_header_value("Authorization");
  const std::string action = r.params.count("action") ? r.params["action"] : "";
  r.key = action;
  // For example, action=section with section=overview gives "section:overview", while
  // action=redeem keeps the plain key "redeem".
  if (action == "section") r.key = "section:" + r.params["section"];
  if (action == "execute") r.key = "execute:" + r.params["op"];

  std::function<void(const Recorded&)> hook;
  Reply reply{404, R"({"ok":false,"error":"nicht gescriptet"})"};
  {
    std::lock_guard lock(mu_);
    recorded_.push_back(r);
    hook = hook_;
    if (auto it = replies_.find(r.key); it != replies_.end()) reply = it->second;
  }
  // Called without the lock, because a hook may itself call on(), open() or requests(), and taking
  // the same mutex again would deadlock.
  if (hook) hook(r);
  if (reply.hang || !reply.gate.empty()) {
    std::unique_lock lock(mu_);
    // A hanging reply has no gate, so only releaseAll ends its wait. Looking up a gate may insert
    // a closed entry, which is fine because the predicate runs with the lock held.
    cv_.wait(lock, [&] { return releasedAll_ || (!reply.gate.empty() && gates_[reply.gate]); });
  }
  res.status = reply.status;
  if (reply.drop) {
    // httplib calls the provider after this function has returned, so the body lives in a shared
    // pointer.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    // The full length is announced, but the first call writes only half. For 10 bytes, 5 go out;
    // the next call has offset 5 and returns false, which makes httplib abandon the reply.
    res.set_content_provider(body->size(), "application/json",
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               return offset == 0 && sink.write(body->data(), body->size() / 2);
                             });
    return;
  }
  res.set_content(reply.body, "application/json");
}

// --- fixture ----------------------------------------------------------------

void WindowTest::SetUp() {
  // The fixture's members are built before SetUp, so HOME and XDG_CONFIG_HOME already point to the
  // private directory here.
  initGtk();
}

void WindowTest::TearDown() {
  // Let every request end and every background task finish, so nothing runs
  // on while the test process shuts down.
  svc.releaseAll();
  // Comes after the release, as held replies would keep their tasks running until the time-out.
  settle();
  // Its timers and watches go with it; none may outlive the App they serve.
  if (app.win) gtk_widget_destroy(app.win);
  app.win = nullptr;
}

void WindowTest::startApp(tw::core::Config cfg) {
  app.cfg = std::move(cfg);
  tw::app::init(app);
}

tw::core::Config WindowTest::configFor(std::string token) const {
  tw::core::Config cfg;
  cfg.BaseURL = svc.url();
  cfg.Token = std::move(token);
  return cfg;
}

void WindowTest::storeConfig(const tw::core::Config& cfg) const {
  auto saved = tw::core::SaveConfig(cfg);
  // ASSERT leaves only this function; the calling test carries on unless it checks for a fatal
  // failure.
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
}

bool WindowTest::waitForShell() {
  return pumpUntil([&] {
    // The null check matters: findLabel returns null for a null root, which would otherwise read
    // as a page that has finished loading.
    return app.shell.content && !findLabel(app.shell.content, "Lade Bereich …") &&
           tw::app::bridgeStats().queueEntries == 0;
  });
}

bool WindowTest::waitForLabel(std::string_view text) {
  // The root is read afresh on each try, so the wait still works if the window's content is
  // replaced meanwhile.
  return pumpUntil([&] { return findLabel(app.root, text) != nullptr; });
}

// --- X11 close request ----------------------------------------------------

namespace {
// Searches the window tree depth first, since a window manager may have put the program's window
// inside a frame of its own. Returns 0 when nothing matches.
Window findByPid(Display* d, Window w, pid_t pid, Atom pidAtom) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                         &data) == Success &&
      data) {
    // Xlib delivers format 32 values as an array of longs, even where a long has 64 bits, hence
    // the cast to unsigned long.
    const bool match = n == 1 && format == 32 &&
                       *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid);
    XFree(data);
    // GDK also marks its unmapped group leader window with the pid.
    XWindowAttributes attrs{};
    if (match && XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) return w;
  }
  Window rootRet = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &rootRet, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) found = findByPid(d, children[i], pid, pidAtom);
  if (children) XFree(children);
  return found;
}

Window windowOf(Display* d, pid_t pid) {
  return findByPid(d, DefaultRootWindow(d), pid, XInternAtom(d, "_NET_WM_PID", False));
}
}  // namespace

unsigned long windowOfProcess(pid_t pid) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  const Window w = windowOf(d, pid);
  XCloseDisplay(d);
  // A window id is a plain number held by the X server, so it stays usable after this connection
  // closes.
  return w;
}

bool sendCloseRequest(pid_t pid) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const Window w = windowOf(d, pid);
  if (w) {
    XEvent ev{};
    // This is the ICCCM form: a WM_PROTOCOLS message with the wanted protocol's atom first and a
    // time stamp second.
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server sends the event to the client that created the window.
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
  }
  XCloseDisplay(d);
  // True means that a window was found and the request sent, not that the program has closed.
  return w != 0;
}

pid_t startProgram(const std::string& exe, const std::string& errFile) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    // Overwrites an inherited value, unlike initGtk, which keeps one. The rest of the environment
    // passes on, including a ConfigHome's directories.
    setenv("NO_AT_BRIDGE", "1", 1);
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and buffered output that the
    // child copied from the test process.
    _exit(127);
  }
  return pid;
}

void expectNoSanitizerReport(const std::string& errFile) {
  std::ifstream in(errFile);
  std::stringstream err;
  err << in.rdbuf();
  // Matches report names such as AddressSanitizer and LeakSanitizer; the next check covers the
  // "runtime error" lines of the undefined behaviour sanitizer.
  EXPECT_EQ(err.str().find("Sanitizer"), std::string::npos) << err.str();
  EXPECT_EQ(err.str().find("runtime error"), std::string::npos) << err.str();
}

bool DemoService::start(const std::vector<std::string>& extraArgs) {
  const std::string exe = std::string(TW_BINARY_DIR) + "/demo/tidewhistle-demo";
  if (access(exe.c_str(), X_OK) != 0) return false;
  int out[2];
  if (pipe(out) != 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    // The array borrows its strings from exe and extraArgs, which live until execv replaces the
    // process; execv needs the closing null.
    std::vector<const char*> argv{exe.c_str(), "--port", "0"};
    for (const auto& a : extraArgs) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    execv(exe.c_str(), const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  // The parent must drop its write end, or fgets would see no end of file if the child quits
  // without printing.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[512];
  // Blocks until the service has printed its lines, so a successful start also means that its
  // address is known.
  for (int i = 0; i < 2 && std::fgets(line, sizeof line, f); ++i) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    // The prefix has 10 characters and the one below 14, so "Pairing code: ABC" leaves "ABC".
    if (s.starts_with("Base URL: ")) url = s.substr(10);
    if (s.starts_with("Pairing code: ")) code = s.substr(14);
  }
  std::fclose(f);
  // On false after the fork, pid_ is still set, so stop() or the destructor ends the child.
  return !url.empty() && !code.empty();
}

bool DemoService::forgetSessions() const {
  httplib::Client control(url);
  auto res = control.Post("/demo-control/forget-sessions");
  return res && res->status == 204;
}

void DemoService::stop() {
  // The guard matters because kill with -1 would signal every process the user may signal, and 0
  // the whole process group.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st = 0;
    // Waits for the exit and reaps the child, so it is gone when stop() returns.
    waitpid(pid_, &st, 0);
  }
  // Makes a second call harmless, as when the destructor follows an explicit stop().
  pid_ = -1;
}

DemoService::~DemoService() {
  stop();
}

}  // namespace tw::test
