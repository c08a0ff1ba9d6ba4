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
// start_ms (median time from the click to "MIKROFON BEREIT").
#include <benchmark/benchmark.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/bridge.h"
#include "app/voice_page.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

struct Gaps {
  bool measuring = false;
  Clock::time_point last;
  double longest = 0;
};

gboolean onTick(gpointer data) {
  auto* g = static_cast<Gaps*>(data);
  const auto now = Clock::now();
  if (g->measuring) g->longest = std::max(g->longest, Ms(now - g->last).count());
  g->last = now;
  return G_SOURCE_CONTINUE;
}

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

void BM_VoiceStartStall(benchmark::State& state, bool hangingListing) {
  const std::string dir = std::filesystem::temp_directory_path() / "tw-bench-voice-start";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/ggml-tiny.bin") << "not a real model\n";
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  ::setenv("TIDEWHISTLE_WHISPER_STREAM", TW_SOURCE_DIR "/tests/support/fake-whisper-stream", 1);
  ::setenv("TIDEWHISTLE_WHISPER_MODEL", (dir + "/ggml-tiny.bin").c_str(), 1);
  if (hangingListing) {
    ::setenv("TW_FAKE_WHISPER_LISTING_HANG", "1", 1);
  } else {
    ::unsetenv("TW_FAKE_WHISPER_LISTING_HANG");
  }

  // Never destroyed: the engine's forwarder keeps a pointer for the whole run.
  auto* app = new tw::app::App();
  app->win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(app->win), tw::app::kWindowWidth, tw::app::kWindowHeight);
  tw::app::applyCSS();
  tw::app::renderShell(*app);
  gtk_widget_show_all(app->win);
  runUntil([] { return !gtk_events_pending(); }, std::chrono::seconds(10));

  Gaps gaps;
  gaps.last = Clock::now();
  const guint tick = g_timeout_add(1, onTick, &gaps);
  std::vector<double> stalls, starts;
  double longest = 0;
  for (auto _ : state) {
    gaps.longest = 0;
    gaps.measuring = true;
    const auto clicked = Clock::now();
    // A click, dispatched by the main loop as a real one is.
    g_idle_add(
        [](gpointer a) {
          gtk_button_clicked(GTK_BUTTON(static_cast<tw::app::App*>(a)->voiceBtn));
          return G_SOURCE_REMOVE;
        },
        app);
    const bool ready =
        runUntil([&] { return labelText(app->voiceStatus).rfind("MIKROFON BEREIT", 0) == 0; },
                 std::chrono::seconds(30));
    const double took = Ms(Clock::now() - clicked).count();
    gaps.measuring = false;
    if (!ready) {
      state.SkipWithError(("voice did not start: " + labelText(app->voiceStatus)).c_str());
      break;
    }
    stalls.push_back(gaps.longest);
    starts.push_back(took);
    longest = std::max(longest, gaps.longest);
    state.SetIterationTime(took / 1000.0);
    tw::app::stopVoice(*app);
    runUntil([] { return tw::app::bridgeStats().runningTasks == 0 && !gtk_events_pending(); },
             std::chrono::seconds(30));
  }
  g_source_remove(tick);
  state.counters["max_stall_ms"] = longest;
  state.counters["p50_stall_ms"] = median(stalls);
  state.counters["start_ms"] = median(starts);
}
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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
