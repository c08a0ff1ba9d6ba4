// How long the window stands still when the service sends texts of any
// length: the real window in-process against a loopback service that answers
// with the worst replies the decoder accepts. A 1 ms main-loop timer records
// the longest gap between its runs from the request until the answer's
// screen has been drawn; that gap is the longest main-loop stall (plus the
// timer's period and whatever a busy machine adds: "idle" measures that
// floor).
//
//   connect/sections_3       a normal manifest (3 sections), to the overview
//   connect/sections_9990    a manifest of 9,990 sections
//   section/title_2MB        a section whose title is 2 MB of text
//   section/error_4MB        a section refused with a 4 MB "error" text
//   section/actions_9990     a section with 9,990 actions, 200 characters each
//   status/message_4MB       a clip whose reply message is 4 MB
//   form/texts_4MB           a form with a 2 MB title, a 4 MB warning, a 2 MB
//                            caption and a select of 9,990 long options
//   form/values_4MB          a form whose text field and multi-line field
//                            start with 4 MB each (values, sent back as they are)
//   form/values_16KB         the same with 16 KiB each, the longest values a
//                            control is given whole
//   form/select_50           a select of 50 options of 200 characters, the most
//                            a combo box is used for
//   section/data_4MB         a section whose data formats to 4 MB of text
//
// Figures: max_stall_ms (longest gap over all runs), p50_stall_ms (median of
// each run's longest gap), shown_ms (median time to the drawn screen).
// TW_BENCH_RUNS sets the runs per case (default 5). Needs a display (run
// under xvfb-run).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/runtime/main_loop.h"
#include "app/screens/action_buttons.h"
#include "app/screens/form_page.h"
#include "app/screens/section_page.h"
#include "app/screens/status_line.h"
#include "app/service/clip.h"
#include "app/service/connect_flow.h"
#include "app/window.h"
#include "core/config.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// --- texts ------------------------------------------------------------------

// Words, as a page of text would have them; about `bytes` long.
std::string prose(std::size_t bytes) {
  static const std::string kWords = "Wartungsarbeiten am Kanal über Nacht geplant ";
  std::string s;
  s.reserve(bytes + kWords.size());
  while (s.size() < bytes) s += kWords;
  return s;
}

std::string sectionsJSON(int n) {
  std::string s = R"([{"id":"overview","title":"Übersicht"})";
  for (int i = 1; i < n; ++i) {
    s +=
        R"(,{"id":"s)" + std::to_string(i) + R"(","title":"Bereich )" + std::to_string(i) + R"("})";
  }
  return s + "]";
}

std::string sectionJSON(const std::string& title, const std::string& actions = "[]") {
  return R"({"ok":true,"section":{"id":"x","title":")" + title +
         R"(","description":"Beschreibung","data":{"followers":1200},"actions":)" + actions + "}}";
}

std::string manyActions(int n) {
  const std::string label = prose(200).substr(0, 200);
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s += R"({"id":"a)" + std::to_string(i) + R"(","label":")" + label + R"(","kind":"desktop"})";
  }
  return s + "]";
}

// --- the service --------------------------------------------------------------

struct Service {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::map<std::string, std::string> replies;  // by action or "section:<id>"
  std::string manifest;

  Service() {
    replies["session"] = R"({"ok":true,"api_version":"2","csrf":"c","channel":{}})";
    replies["section:overview"] = sectionJSON("Übersicht");
    replies["section:title"] = sectionJSON(prose(2 << 20));
    replies["section:error"] = R"({"ok":false,"error":")" + prose(4 << 20) + R"("})";
    replies["section:actions"] = sectionJSON("Viele Aktionen", manyActions(9990));
    replies["section:data"] =
        R"({"ok":true,"section":{"id":"x","title":"Daten","data":{"notiz":")" + prose(4 << 20) +
        R"("}}})";
    replies["execute:create_clip"] = R"({"ok":true,"message":")" + prose(4 << 20) + R"("})";
    server.Get("/api/desktop-v2.php",
               [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    server.Post("/api/desktop-v2.php",
                [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~Service() {
    server.stop();
    thread.join();
  }
  void answer(const httplib::Request& req, httplib::Response& res) {
    std::string key = req.get_param_value("action");
    if (key == "manifest") {
      res.set_content(manifest, "application/json");
      return;
    }
    if (key == "section") key += ":" + req.get_param_value("section");
    if (key == "execute") key += ":" + req.get_param_value("op");
    auto it = replies.find(key);
    if (it == replies.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/json");
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

Service* gService = nullptr;
tw::app::App* gApp = nullptr;

// --- the main loop ----------------------------------------------------------------

struct Gaps {
  bool measuring = false;
  Clock::time_point last;
  double longest = 0;
};
Gaps gGaps;

gboolean onTick(gpointer) {
  const auto now = Clock::now();
  if (gGaps.measuring) gGaps.longest = std::max(gGaps.longest, Ms(now - gGaps.last).count());
  gGaps.last = now;
  return G_SOURCE_CONTINUE;
}

bool runUntil(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > until) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

bool gPainted = false;
void onAfterPaint(GdkFrameClock*, gpointer) {
  gPainted = true;
}

// Until a frame with everything queued so far has been drawn.
void waitForFrame() {
  gPainted = false;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(gApp->win);
  const gulong h = g_signal_connect(clock, "after-paint", G_CALLBACK(onAfterPaint), nullptr);
  gtk_widget_queue_draw(gApp->win);
  runUntil([] { return gPainted; }, std::chrono::seconds(600));
  g_signal_handler_disconnect(clock, h);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string labelText(GtkWidget* w) {
  return w && GTK_IS_LABEL(w) ? gtk_label_get_text(GTK_LABEL(w)) : "";
}

bool hasButton(GtkWidget* root, const char* text) {
  if (!root) return false;
  if (GTK_IS_BUTTON(root)) {
    const char* l = gtk_button_get_label(GTK_BUTTON(root));
    if (l && std::string(l) == text) return true;
  }
  if (!GTK_IS_CONTAINER(root)) return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  bool found = false;
  for (GList* c = children; c && !found; c = c->next) found = hasButton(GTK_WIDGET(c->data), text);
  g_list_free(children);
  return found;
}

// --- cases --------------------------------------------------------------------------

struct Case {
  std::function<void()> prepare;  // before each run, not measured
  std::function<void()> start;    // on the main loop, as a click would
  std::function<bool()> shown;
};

bool gSectionShown = false;

void runCase(benchmark::State& state, const Case& c) {
  std::vector<double> stalls, shown;
  double longest = 0;
  for (auto _ : state) {
    if (c.prepare) c.prepare();
    waitForFrame();
    gGaps.longest = 0;
    gGaps.measuring = true;
    const auto t0 = Clock::now();
    g_idle_add(
        [](gpointer data) {
          (*static_cast<const std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        const_cast<std::function<void()>*>(&c.start));
    if (!runUntil(c.shown, std::chrono::seconds(600))) {
      gGaps.measuring = false;
      state.SkipWithError("the screen did not come");
      break;
    }
    waitForFrame();
    const double took = Ms(Clock::now() - t0).count();
    gGaps.measuring = false;
    stalls.push_back(gGaps.longest);
    shown.push_back(took);
    longest = std::max(longest, gGaps.longest);
    state.SetIterationTime(took / 1000.0);
  }
  state.counters["max_stall_ms"] = longest;
  state.counters["p50_stall_ms"] = median(stalls);
  state.counters["shown_ms"] = median(shown);
}

void connectCase(benchmark::State& state, int sections) {
  gService->manifest = R"({"ok":true,"api_version":"2","sections":)" + sectionsJSON(sections) +
                       R"(,"channel":{"display_name":"Messkanal"}})";
  runCase(state, {[] { gSectionShown = false; }, [] { tw::app::connect(*gApp); },
                  [] { return gApp->screen == tw::app::Screen::Shell && gSectionShown; }});
}

void sectionCase(benchmark::State& state, const char* id) {
  runCase(state, {[] {
                    tw::app::renderError(*gApp, "x");
                    gSectionShown = false;
                  },
                  [id] { tw::app::loadSection(*gApp, id); }, [] { return gSectionShown; }});
}

void statusCase(benchmark::State& state) {
  runCase(state, {[] { tw::app::setStatusLine(*gApp, "x", false); },
                  [] { tw::app::createClip(*gApp, "desktop"); },
                  [] {
                    const std::string t = labelText(gApp->shell.status);
                    return t != "x" && t != "Twitch-Clip wird erstellt …";
                  }});
}

void formCase(benchmark::State& state) {
  static tw::core::Action action = [] {
    tw::core::Action a;
    a.ID = "f";
    a.Kind = "post";
    a.Endpoint = "dash/save.php";
    a.Label = prose(2 << 20);
    a.Confirm = prose(4 << 20);
    tw::core::Field select;
    select.Name = "s";
    select.Label = prose(2 << 20);
    select.Type = "select";
    const std::string optionLabel = prose(200).substr(0, 200);
    for (int i = 0; i < 9990; ++i) select.Options.push_back({std::to_string(i), optionLabel});
    a.Fields.push_back(select);
    return a;
  }();
  runCase(state,
          {[] { tw::app::renderError(*gApp, "x"); }, [] { tw::app::handleAction(*gApp, action); },
           [] { return hasButton(gApp->shell.content, "Ausführen"); }});
}

void showForm(benchmark::State& state, const tw::core::Action& action) {
  runCase(state, {[] { tw::app::renderError(*gApp, "x"); },
                  [&action] { tw::app::handleAction(*gApp, action); },
                  [] { return hasButton(gApp->shell.content, "Ausführen"); }});
}

void formValuesCase(benchmark::State& state, std::size_t bytes) {
  tw::core::Action a;
  a.ID = "v";
  a.Kind = "post";
  a.Endpoint = "dash/save.php";
  a.Label = "Werte";
  for (const char* type : {"text", "multiline"}) {
    tw::core::Field f;
    f.Name = type;
    f.Label = type;
    f.Type = type;
    f.Value = tw::core::Value(prose(bytes).substr(0, bytes));
    a.Fields.push_back(f);
  }
  showForm(state, a);
}

void formSelectCase(benchmark::State& state, int options) {
  tw::core::Action a;
  a.ID = "s";
  a.Kind = "post";
  a.Endpoint = "dash/save.php";
  a.Label = "Auswahl";
  tw::core::Field select;
  select.Name = "s";
  select.Label = "Auswahl";
  select.Type = "select";
  select.Value = tw::core::Value(std::string("0"));
  const std::string optionLabel = prose(200).substr(0, 200);
  for (int i = 0; i < options; ++i) select.Options.push_back({std::to_string(i), optionLabel});
  a.Fields.push_back(select);
  showForm(state, a);
}

void idleCase(benchmark::State& state) {
  runCase(state, {nullptr, [] {},
                  [] {
                    static Clock::time_point until;
                    static bool armed = false;
                    if (!armed) {
                      until = Clock::now() + std::chrono::milliseconds(500);
                      armed = true;
                    }
                    if (Clock::now() < until) return false;
                    armed = false;
                    return true;
                  }});
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(nullptr, nullptr);
  gService = new Service();
  gApp = new tw::app::App;
  gApp->cfg.BaseURL = gService->url();
  gApp->cfg.Token = "bench-token";
  gApp->win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(gApp->win), tw::app::kWindowWidth, tw::app::kWindowHeight);
  tw::app::applyCSS();
  gApp->hooks.afterSection = [](tw::app::App&) { gSectionShown = true; };
  gService->manifest = R"({"ok":true,"api_version":"2","sections":)" + sectionsJSON(3) +
                       R"(,"channel":{"display_name":"Messkanal"}})";
  tw::app::connect(*gApp);
  gtk_widget_show_all(gApp->win);
  runUntil([] { return gApp->screen == tw::app::Screen::Shell && gSectionShown; },
           std::chrono::seconds(60));
  gGaps.last = Clock::now();
  g_timeout_add(1, onTick, nullptr);

  const char* runsEnv = std::getenv("TW_BENCH_RUNS");
  const int runs = runsEnv ? std::max(1, std::atoi(runsEnv)) : 5;
  auto add = [&](const char* name, std::function<void(benchmark::State&)> fn) {
    benchmark::RegisterBenchmark(name, [fn](benchmark::State& s) { fn(s); })
        ->UseManualTime()
        ->Iterations(runs)
        ->Unit(benchmark::kMillisecond);
  };
  add("idle", idleCase);
  add("connect/sections_3", [](benchmark::State& s) { connectCase(s, 3); });
  add("connect/sections_9990", [](benchmark::State& s) { connectCase(s, 9990); });
  add("section/title_2MB", [](benchmark::State& s) { sectionCase(s, "title"); });
  add("section/error_4MB", [](benchmark::State& s) { sectionCase(s, "error"); });
  add("section/actions_9990", [](benchmark::State& s) { sectionCase(s, "actions"); });
  add("status/message_4MB", statusCase);
  add("form/texts_4MB", formCase);
  add("form/values_4MB", [](benchmark::State& s) { formValuesCase(s, 4 << 20); });
  add("form/values_16KB",
      [](benchmark::State& s) { formValuesCase(s, tw::app::kWholeValueBytes); });
  add("form/select_50", [](benchmark::State& s) { formSelectCase(s, 50); });
  add("section/data_4MB", [](benchmark::State& s) { sectionCase(s, "data"); });

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(nullptr);
  _exit(0);
}
