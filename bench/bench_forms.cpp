// Form pages and uploads: building a page of 200 fields, and a 256 MiB upload
// through a form with its progress bar, measured for peak memory and for how
// long the main loop was ever kept from running meanwhile.
//
// Needs a display: run under xvfb-run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/runtime/main_loop.h"
#include "app/screens/form_page.h"
#include "app/screens/shell.h"
#include "app/window.h"
#include "core/client.h"

namespace {

using Clock = std::chrono::steady_clock;

// The lambda behind the static runs on the first call alone, so repeated calls initialise GTK just
// once.
void initGtk() {
  static bool done = [] {
    // Has to precede gtk_init, which is where the accessibility bridge would otherwise be loaded.
    setenv("NO_AT_BRIDGE", "1", 1);
    gtk_init(nullptr, nullptr);
    return true;
  }();
  (void)done;
}

// A window with the shell built and no service behind it.
tw::app::App& shellApp() {
  // Built on first use and then shared by all benchmarks here. The App is heap-allocated and never
  // freed, so its widgets stay valid between benchmarks.
  static tw::app::App* app = [] {
    initGtk();
    auto* a = new tw::app::App;
    a->win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(a->win), 1280, 800);
    tw::app::applyCSS();
    tw::app::renderShell(*a);
    // Showing the window realises it, which gives it the GdkWindow that BM_RenderForm200ToFrame
    // takes its frame clock from. The loop below then works off the events this causes before any
    // timing starts.
    gtk_widget_show_all(a->win);
    while (gtk_events_pending()) gtk_main_iteration();
    return a;
  }();
  return *app;
}

// The order matters: formOf and the benchmark argument both index into this array, so a new kind
// also needs the 5 in formOf and the upper bound 4 in DenseRange changed.
const char* const kTypes[] = {"text", "bool", "select", "multiline", "file"};

// 200 fields cycling through the five kinds of control, or all of one kind.
tw::core::Action formOf(int fields, int onlyType = -1) {
  tw::core::Action action;
  action.ID = "gross";
  action.Label = "Großes Formular";
  action.Kind = "post";
  action.Endpoint = "/dash/save.php";
  action.Confirm = "Alle Felder werden gespeichert.";
  for (int i = 0; i < fields; ++i) {
    tw::core::Field f;
    f.Name = "feld" + std::to_string(i);
    f.Label = "Feld Nummer " + std::to_string(i);
    // For the mix, field 7 gets 7 % 5 = 2 and so "select"; 200 fields make 40 of each kind. An
    // onlyType of 0 or more gives every field that one kind.
    f.Type = kTypes[onlyType < 0 ? i % 5 : onlyType];
    if (f.Type == "select") {
      for (int o = 0; o < 5; ++o)
        f.Options.push_back({std::to_string(o), "Wahl " + std::to_string(o)});
      // The preset is a number while the option values are the strings "0" to "4".
      f.Value = tw::core::Value(3.0);
    } else if (f.Type == "bool") {
      f.Value = tw::core::Value(true);
    } else {
      f.Value = tw::core::Value(std::string("Wert ") + std::to_string(i));
    }
    action.Fields.push_back(std::move(f));
  }
  return action;
}

void pump() {
  while (gtk_events_pending()) gtk_main_iteration();
}

// Builds the page and makes it the content (the old page is destroyed).
// Argument: -1 for the mix, else the index of the one kind in kTypes.
void BM_RenderForm200(benchmark::State& state) {
  auto& app = shellApp();
  const int only = static_cast<int>(state.range(0));
  const auto action = formOf(200, only);
  state.SetLabel(only < 0 ? "mixed" : kTypes[only]);
  for (auto _ : state) {
    tw::app::renderForm(app, action);
  }
  // Runs after the timed loop has ended, so the events left by the renders are not charged to this
  // run and do not spill into the next benchmark.
  pump();
}
// Six runs: -1 for the mix, then 0 to 4 for the single kinds.
BENCHMARK(BM_RenderForm200)->DenseRange(-1, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

// As above, until the window has painted the new page.
void BM_RenderForm200ToFrame(benchmark::State& state) {
  auto& app = shellApp();
  const auto action = formOf(200);
  GdkFrameClock* clock = gdk_window_get_frame_clock(gtk_widget_get_window(app.win));
  // Static so that the captureless lambda below can reach it; a lambda with captures would not
  // convert to the plain C callback GTK expects.
  static bool painted = false;
  const gulong id = g_signal_connect(
      clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer) { painted = true; }), nullptr);
  for (auto _ : state) {
    tw::app::renderForm(app, action);
    // Cleared after the render, so only a paint that happens in the loop below, with the new page
    // in place, ends the iteration.
    painted = false;
    while (!painted) gtk_main_iteration();
  }
  // The frame clock belongs to the shared window and outlives this benchmark, so the handler must
  // not stay connected to it.
  g_signal_handler_disconnect(clock, id);
}
BENCHMARK(BM_RenderForm200ToFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- the upload -------------------------------------------------------------

long procStatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0)
      return std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
  }
  return -1;
}

// Dashboard endpoint and flash message; the body is counted and dropped.
struct UploadService {
  UploadService() {
    // The pattern matches any path, so the endpoint in the action can be chosen freely. The
    // handlers capture this, so the object must stay where it was constructed.
    server.Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) {
      // httplib reads multipart bodies through a separate pair of callbacks, one for part headers
      // and one for content. Only the content bytes are counted, not the boundaries.
      if (req.is_multipart_form_data()) {
        reader([](const httplib::MultipartFormData&) { return true; },
               [this](const char*, std::size_t n) {
                 received += n;
                 return true;
               });
      } else {
        reader([](const char*, std::size_t) { return true; });
      }
      res.set_content("ok", "text/plain");
    });
    server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      // The upload benchmark takes this flash text as its sign of success; the POST reply itself
      // carries only "ok".
      res.set_content(R"({"ok":true,"flash":{"message":"Gespeichert."}})", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~UploadService() {
    // stop() makes listen_after_bind return; without it the join would wait forever.
    server.stop();
    thread.join();
  }
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Atomic because the server's threads add to it while the benchmark reads it on the main thread.
  std::atomic<std::uint64_t> received{0};
};

// Writes whole 1 MiB chunks, so a size that is not a multiple is rounded up; 256 MiB takes 256
// writes. The caller removes the file.
std::string bigFile(std::uint64_t size) {
  std::string path = "/tmp/tw-bench-upload-" + std::to_string(getpid()) + ".bin";
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  std::vector<char> chunk(1 << 20);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
  for (std::uint64_t done = 0; done < size; done += chunk.size()) {
    // A failed open ends here too, since writing to descriptor -1 fails.
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
  }
  ::close(fd);
  return path;
}

// Depth-first search that returns the first entry, or null if there is none. The list from GTK is
// a copy to be freed; the widgets in it are not owned.
GtkWidget* findEntry(GtkWidget* w) {
  if (GTK_IS_ENTRY(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GtkWidget* found = nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* l = kids; l && !found; l = l->next) found = findEntry(GTK_WIDGET(l->data));
  g_list_free(kids);
  return found;
}

// The type must be a button or a label type, because anything that is not a button is read as a
// label.
GtkWidget* findByText(GtkWidget* w, const char* text, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) {
    const char* t =
        GTK_IS_BUTTON(w) ? gtk_button_get_label(GTK_BUTTON(w)) : gtk_label_get_text(GTK_LABEL(w));
    if (t && std::string(t) == text) return w;
  }
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GtkWidget* found = nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* l = kids; l && !found; l = l->next)
    found = findByText(GTK_WIDGET(l->data), text, type);
  g_list_free(kids);
  return found;
}

// The longest time between two runs of a 1 ms timer on the main loop.
struct StallMeter {
  Clock::time_point last = Clock::now();
  Clock::duration longest{};
  // Ticks at 0, 1 and 41 ms give a longest gap of 40 ms. The timer's own interval is included, so
  // even an undisturbed loop reads about 1 ms.
  static gboolean tick(gpointer data) {
    auto* m = static_cast<StallMeter*>(data);
    const auto now = Clock::now();
    m->longest = std::max(m->longest, now - m->last);
    m->last = now;
    return G_SOURCE_CONTINUE;
  }
};

void BM_Upload256MiB(benchmark::State& state) {
  constexpr std::uint64_t kSize = 256ULL << 20;
  auto& app = shellApp();
  UploadService svc;
  const std::string base = "http://127.0.0.1:" + std::to_string(svc.port);
  app.connection.client = tw::core::NewClient(base, "bench-token", {});
  const std::string path = bigFile(kSize);

  tw::core::Action action;
  action.Label = "Hochladen";
  action.Kind = "post";
  action.Multipart = true;
  action.Endpoint = "/dash/upload.php";
  tw::core::Field file;
  file.Name = "datei";
  file.Label = "Datei";
  file.Type = "file";
  action.Fields.push_back(file);

  // The same timer on an idle main loop, for comparison: the machine's own
  // scheduling noise.
  {
    StallMeter idle;
    const guint timer = g_timeout_add(1, StallMeter::tick, &idle);
    // gtk_main_iteration blocks until there is something to do; the 1 ms timer keeps waking it, so
    // the deadline is noticed promptly.
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < until) gtk_main_iteration();
    // The timer holds a pointer to a meter on the stack and must be gone before the meter is.
    g_source_remove(timer);
    state.counters["idle_longest_stall_ms"] =
        std::chrono::duration<double, std::milli>(idle.longest).count();
  }

  for (auto _ : state) {
    state.PauseTiming();
    tw::app::renderForm(app, action);
    pump();
    gtk_entry_set_text(GTK_ENTRY(findEntry(app.shell.content)), path.c_str());
    GtkWidget* run = findByText(app.shell.content, "Ausführen", GTK_TYPE_BUTTON);
    GtkWidget* status = nullptr;
    // Climbs from the button to the nearest vertical box that has a label as a direct child; the
    // last such label is taken as the status line.
    for (GtkWidget* w = run; w && !status; w = gtk_widget_get_parent(w)) {
      if (GTK_IS_BOX(w) &&
          gtk_orientable_get_orientation(GTK_ORIENTABLE(w)) == GTK_ORIENTATION_VERTICAL) {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* l = kids; l; l = l->next) {
          if (GTK_IS_LABEL(l->data)) status = GTK_WIDGET(l->data);
        }
        g_list_free(kids);
      }
    }
    // Reset the peak so that it shows this upload only.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    // Read after the reset and before the click, so the page and the shell count as baseline, not
    // as upload cost.
    const long baseKiB = procStatusKiB("VmRSS:");
    const auto queuedBefore = tw::app::bridgeStats().nextQueueID;
    StallMeter meter;
    const guint timer = g_timeout_add(1, StallMeter::tick, &meter);
    bool sawBar = false;
    state.ResumeTiming();

    const auto start = Clock::now();
    gtk_button_clicked(GTK_BUTTON(run));
    // The click must already have set this exact text when it returns. Otherwise the loop ends at
    // once and the result check below reports whatever the label shows.
    while (std::string(gtk_label_get_text(GTK_LABEL(status))) == "Aktion läuft …") {
      gtk_main_iteration();
      // The bar is looked for among the status label's siblings, and only until it has been seen
      // once, to keep the search out of most of the measured time.
      if (!sawBar) {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(status)));
        for (GList* l = kids; l; l = l->next) sawBar = sawBar || GTK_IS_PROGRESS_BAR(l->data);
        g_list_free(kids);
      }
    }
    const auto took = Clock::now() - start;

    state.PauseTiming();
    g_source_remove(timer);
    const std::string result = gtk_label_get_text(GTK_LABEL(status));
    if (result != "Gespeichert.") state.SkipWithError(result.c_str());
    if (!sawBar) state.SkipWithError("no progress bar seen");
    const double secs = std::chrono::duration<double>(took).count();
    state.counters["MiB_per_s"] = static_cast<double>(kSize) / (1 << 20) / secs;
    state.counters["peak_rss_MiB"] = static_cast<double>(procStatusKiB("VmHWM:")) / 1024;
    state.counters["peak_over_base_MiB"] =
        static_cast<double>(procStatusKiB("VmHWM:") - baseKiB) / 1024;
    state.counters["longest_stall_ms"] =
        std::chrono::duration<double, std::milli>(meter.longest).count();
    // Steps queued for the main loop during the upload, the result included.
    state.counters["main_loop_steps"] =
        static_cast<double>(tw::app::bridgeStats().nextQueueID - queuedBefore);
    // Reading and zeroing in one step lets each iteration count its own bytes. The counters are
    // overwritten each time, so the report shows the last upload.
    state.counters["received_MiB"] = static_cast<double>(svc.received.exchange(0)) / (1 << 20);
    state.ResumeTiming();
  }
  ::unlink(path.c_str());
  // The app outlives this function but the local server does not, so the client is dropped before
  // the server goes.
  app.connection.client.reset();
}
BENCHMARK(BM_Upload256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
