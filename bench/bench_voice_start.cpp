// How long the window stands still while the voice trigger starts: a click on
// "Sprachsteuerung" in the real shell, the stand-in recognizer
// (tests/support/fake-whisper-stream) as a real child process, until the voice
// label reads "MIKROFON BEREIT". A 1 ms main-loop timer records the longest
// gap between its runs; that gap is the longest stall of the main loop (plus
// the timer's own period and whatever the scheduler adds on a busy machine).
//
// Two listings: a normal one, and one that hangs until its 5 s deadline kills
// it. Needs a display (run under xvfb-run).
//
// Figures per benchmark: max_stall_ms (longest gap over all starts),
// p50_stall_ms (median over the starts of each start's longest gap),
// start_ms (median time from the click to "MIKROFON BEREIT"), click_ms (the
// longest time the click handler itself took), max_work_ms (the most CPU time
// the main thread spent within one gap: its own work, apart from waiting for
// a core or for the X server). On a busy machine the gaps
// include the time the main thread waited for a CPU: the "idle" benchmark
// measures the same gaps with nothing happening, as the floor to compare
// with, and "VoiceLabelsOnly" the same with a shown shell whose voice label
// goes through a start's texts without starting anything (the redraws a
// start shows), and "ChildrenOnly" the recognizer's processes started
// without the window taking part (what they take from two cores). "StartOnMainThread" times
// Engine::StartOn (the fork and exec of the recognizer) as a caller on the main thread would wait
// for it; the window itself forks in the background (Engine::StartHeld), so this is the stall that
// it no longer has.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/runtime/main_loop.h"
#include "app/runtime/widgets.h"
#include "app/screens/shell.h"
#include "app/voice_control/voice_switch.h"
#include "app/window.h"
#include "voice/voice.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// CPU time of the calling thread: within one gap of the timer, what the main
// thread itself worked, whether or not it also waited for a core.
double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The gaps between the runs of a 1 ms main-loop timer, from Start to Stop;
// only those within a measuring window (Begin, then measuring = false) count.
struct Gaps {
  bool measuring = false;
  Clock::time_point last;
  double longest = 0;
  double lastCpu = 0;
  double longestCpu = 0;  // within the current measuring window
  double worstCpu = 0;    // over every measuring window of the benchmark
  guint tick = 0;

  void Start() {
    last = Clock::now();
    lastCpu = threadCpuMs();
    tick = g_timeout_add(1, onTick, this);
  }
  void Stop() { g_source_remove(tick); }
  void Begin() {
    longest = 0;
    longestCpu = 0;
    measuring = true;
  }

  static gboolean onTick(gpointer data) {
    auto* g = static_cast<Gaps*>(data);
    const auto now = Clock::now();
    const double cpu = threadCpuMs();
    if (g->measuring) {
      g->longest = std::max(g->longest, Ms(now - g->last).count());
      g->longestCpu = std::max(g->longestCpu, cpu - g->lastCpu);
      g->worstCpu = std::max(g->worstCpu, g->longestCpu);
    }
    g->last = now;
    g->lastCpu = cpu;
    return G_SOURCE_CONTINUE;
  }
};

std::string labelText(GtkWidget* w) {
  return w ? gtk_label_get_text(GTK_LABEL(w)) : "";
}

// Runs the main loop until cond holds or the limit passes.
bool runUntil(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > until) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The figures of a benchmark that measures one longest gap per iteration.
void reportStalls(benchmark::State& state, const std::vector<double>& stalls, const Gaps& gaps) {
  if (stalls.empty()) return;
  state.counters["max_stall_ms"] = *std::max_element(stalls.begin(), stalls.end());
  state.counters["max_work_ms"] = gaps.worstCpu;
  state.counters["p50_stall_ms"] = median(stalls);
}

// The real shell in a window of its own, drawn. Never destroyed: the
// engine's forwarder keeps a pointer for the whole run.
tw::app::App* shownShell() {
  auto* app = new tw::app::App();
  app->win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(app->win), tw::app::kWindowWidth, tw::app::kWindowHeight);
  tw::app::applyCSS();
  tw::app::renderShell(*app);
  gtk_widget_show_all(app->win);
  // Shown and drawn, and then some: the window's first frames (fonts, the
  // X server's first uploads) belong to its start, not to what is measured
  // here.
  const auto settled = Clock::now() + std::chrono::milliseconds(500);
  runUntil([&] { return Clock::now() >= settled && !gtk_events_pending(); },
           std::chrono::seconds(10));
  return app;
}

void BM_VoiceStartStall(benchmark::State& state, bool hangingListing) {
  if (hangingListing) {
    ::setenv("TW_FAKE_WHISPER_LISTING_HANG", "1", 1);
  } else {
    ::unsetenv("TW_FAKE_WHISPER_LISTING_HANG");
  }

  tw::app::App* app = shownShell();
  GtkWidget* voiceButton = nullptr;
  GList* topbar = gtk_container_get_children(GTK_CONTAINER(app->shell.topRow));
  for (GList* l = topbar; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    const char* text = GTK_IS_BUTTON(w) ? gtk_button_get_label(GTK_BUTTON(w)) : nullptr;
    if (text && std::string(text) == "Sprachsteuerung") voiceButton = w;
  }
  g_list_free(topbar);

  Gaps gaps;
  gaps.Start();
  std::vector<double> stalls, starts;
  double longest = 0, clickMax = 0;
  for (auto _ : state) {
    gaps.Begin();
    const auto clicked = Clock::now();
    // A click, dispatched by the main loop as a real one is.
    struct Click {
      GtkWidget* voiceButton;
      double ms = 0;
    } click{voiceButton};
    g_idle_add(
        [](gpointer data) {
          auto* c = static_cast<Click*>(data);
          const auto t0 = Clock::now();
          gtk_button_clicked(GTK_BUTTON(c->voiceButton));
          c->ms = Ms(Clock::now() - t0).count();
          return G_SOURCE_REMOVE;
        },
        &click);
    const bool ready =
        runUntil([&] { return labelText(app->shell.voiceStatus).rfind("MIKROFON BEREIT", 0) == 0; },
                 std::chrono::seconds(30));
    const double took = Ms(Clock::now() - clicked).count();
    gaps.measuring = false;
    if (!ready) {
      state.SkipWithError(("voice did not start: " + labelText(app->shell.voiceStatus)).c_str());
      break;
    }
    stalls.push_back(gaps.longest);
    clickMax = std::max(clickMax, click.ms);
    starts.push_back(took);
    longest = std::max(longest, gaps.longest);
    state.SetIterationTime(took / 1000.0);
    tw::app::stopVoice(*app);
    runUntil([] { return tw::app::bridgeStats().runningTasks == 0 && !gtk_events_pending(); },
             std::chrono::seconds(30));
  }
  gaps.Stop();
  state.counters["max_stall_ms"] = longest;
  state.counters["max_work_ms"] = gaps.worstCpu;
  state.counters["p50_stall_ms"] = median(stalls);
  state.counters["start_ms"] = median(starts);
  state.counters["click_ms"] = clickMax;
}

// The same gaps with nothing happening: what the machine itself adds.
void BM_IdleMainLoopGaps(benchmark::State& state) {
  Gaps gaps;
  gaps.Start();
  std::vector<double> stalls;
  for (auto _ : state) {
    gaps.Begin();
    const auto until = Clock::now() + std::chrono::milliseconds(1300);
    runUntil([&] { return Clock::now() >= until; }, std::chrono::seconds(10));
    gaps.measuring = false;
    stalls.push_back(gaps.longest);
    state.SetIterationTime(1.3);
  }
  gaps.Stop();
  reportStalls(state, stalls, gaps);
}
BENCHMARK(BM_IdleMainLoopGaps)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// What a start shows, without starting anything: the voice label of a shown
// shell goes through a start's texts and look, 15 ms apart, and the window
// redraws each. The floor that a voice start's own stall compares with.
void BM_VoiceLabelsOnly(benchmark::State& state) {
  tw::app::App* app = shownShell();
  GtkWidget* status = app->shell.voiceStatus;
  Gaps gaps;
  gaps.Start();
  auto pause = [] {
    const auto until = Clock::now() + std::chrono::milliseconds(15);
    runUntil([&] { return Clock::now() >= until; }, std::chrono::seconds(10));
  };
  std::vector<double> stalls;
  for (auto _ : state) {
    gaps.Begin();
    const auto t0 = Clock::now();
    tw::app::removeStyleClass(status, "voice-off");
    tw::app::addStyleClass(status, "voice-on");
    for (const char* text :
         {"VOICE STARTET …", "VOICE AKTIV", "VOICE AKTIV · VirtMic", "MIKROFON BEREIT · VirtMic"}) {
      tw::app::setVoiceLabel(*app, text);
      pause();
    }
    runUntil([] { return !gtk_events_pending(); }, std::chrono::seconds(10));
    gaps.measuring = false;
    stalls.push_back(gaps.longest);
    state.SetIterationTime(Ms(Clock::now() - t0).count() / 1000.0);
    tw::app::setVoiceLabel(*app, "VOICE AUS");
    tw::app::removeStyleClass(status, "voice-on");
    tw::app::addStyleClass(status, "voice-off");
    pause();
    runUntil([] { return !gtk_events_pending(); }, std::chrono::seconds(10));
  }
  gaps.Stop();
  gtk_widget_hide(app->win);
  reportStalls(state, stalls, gaps);
}
BENCHMARK(BM_VoiceLabelsOnly)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The recognizer's start without the window taking part: the same listing
// and recognizer processes started from a thread of their own while the main
// loop of a shown shell only ticks. On two cores these children compete with
// the window (and the X server) for the CPU; this is the floor a start's own
// stall compares with beside the idle loop.
void BM_ChildrenOnly(benchmark::State& state) {
  ::unsetenv("TW_FAKE_WHISPER_LISTING_HANG");
  tw::app::App* app = shownShell();
  auto events = std::make_shared<tw::voice::EventQueue>();
  tw::voice::Engine engine(events, 0, "VirtMic");
  Gaps gaps;
  gaps.Start();
  std::vector<double> stalls;
  for (auto _ : state) {
    gaps.Begin();
    std::atomic<int> outcome{0};  // 1 ready, -1 failed
    const auto t0 = Clock::now();
    std::thread starter([&] {
      auto device = tw::voice::ResolveDevice("VirtMic", 0, tw::voice::kListingDeadline);
      if (!device || !engine.StartOn(*device)) {
        outcome = -1;
        return;
      }
      while (auto event = events->PopFor(std::chrono::seconds(10))) {
        if (event->Kind == "status" && event->Text.rfind("MIKROFON BEREIT", 0) == 0) {
          outcome = 1;
          return;
        }
      }
      outcome = -1;
    });
    runUntil([&] { return outcome != 0; }, std::chrono::seconds(30));
    gaps.measuring = false;
    starter.join();
    if (outcome != 1) {
      state.SkipWithError("the recognizer did not start");
      break;
    }
    stalls.push_back(gaps.longest);
    state.SetIterationTime(Ms(Clock::now() - t0).count() / 1000.0);
    engine.Stop();
    while (events->PopFor(std::chrono::milliseconds(0))) {
    }
    runUntil([] { return !gtk_events_pending(); }, std::chrono::seconds(10));
  }
  gaps.Stop();
  gtk_widget_hide(app->win);
  reportStalls(state, stalls, gaps);
}
BENCHMARK(BM_ChildrenOnly)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Engine::StartOn on the calling thread: the fork and exec a start costs.
void BM_StartOnMainThread(benchmark::State& state) {
  auto events = std::make_shared<tw::voice::EventQueue>();
  tw::voice::Engine engine(events, 0, "VirtMic");
  std::vector<double> took;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto started = engine.StartOn(tw::voice::Device{0, "VirtMic"});
    const double ms = Ms(Clock::now() - t0).count();
    if (!started) {
      state.SkipWithError(started.error().message.c_str());
      break;
    }
    took.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
    engine.Stop();
    while (events->PopFor(std::chrono::milliseconds(0))) {
    }
  }
  if (!took.empty()) {
    state.counters["max_ms"] = *std::max_element(took.begin(), took.end());
    state.counters["p50_ms"] = median(took);
  }
}
BENCHMARK(BM_StartOnMainThread)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VoiceStartStall, normal_listing, false)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VoiceStartStall, hanging_listing, true)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "bench_voice_start: no display (run under xvfb-run)\n");
    return 1;
  }
  // The stand-in recognizer, a model file and a settings folder of our own.
  const std::string dir = std::filesystem::temp_directory_path() / "tw-bench-voice-start";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/ggml-tiny.bin") << "not a real model\n";
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  ::setenv("TIDEWHISTLE_WHISPER_STREAM", TW_SOURCE_DIR "/tests/support/fake-whisper-stream", 1);
  ::setenv("TIDEWHISTLE_WHISPER_MODEL", (dir + "/ggml-tiny.bin").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
