// Time from a section reply reaching the main loop to the first frame drawn
// with its page, for data that formats to 1.5 KiB (still a label), 10 KiB,
// 100 KiB and 1 MiB of text. Needs a display (run under xvfb-run).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "app/app.h"
#include "app/screens/section_page.h"
#include "app/screens/shell.h"
#include "app/window.h"
#include "core/format.h"

namespace {

tw::app::App* gApp = nullptr;

// Adds numbered members until their estimated text size reaches `bytes`, so the result overshoots
// by less than one member. Zero bytes gives a section with no members.
tw::core::Section sectionOfSize(std::size_t bytes) {
  tw::core::Object members;
  std::size_t total = 0;
  char key[32];
  for (int i = 0; total < bytes; ++i) {
    std::snprintf(key, sizeof key, "eintrag_%06d", i);
    std::string value = "Zuschauer-Notiz mit etwas Text Nummer " + std::to_string(i);
    // The 3 is a flat allowance per member for what formatting adds. The first members count 14 +
    // 39 + 3 = 56 bytes, so 1536 is reached after 28 members at 1586.
    total += std::string(key).size() + value.size() + 3;
    members.emplace_back(key, tw::core::Value(value));
  }
  tw::core::Section s;
  s.ID = "bench";
  s.Title = "Messung";
  s.Description = "Viele Daten";
  s.Data = tw::core::Value(std::move(members));
  return s;
}

bool gPainted = false;
void onAfterPaint(GdkFrameClock*, gpointer) {
  gPainted = true;
}

// Needs a realized window, since before that there is no frame clock to connect to. There is no
// time limit here.
void waitForFrame() {
  gPainted = false;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(gApp->win);
  const gulong h = g_signal_connect(clock, "after-paint", G_CALLBACK(onAfterPaint), nullptr);
  // Asks for a frame even when nothing on the page changed; otherwise the loop below could wait
  // forever.
  gtk_widget_queue_draw(gApp->win);
  while (!gPainted) gtk_main_iteration_do(TRUE);
  g_signal_handler_disconnect(clock, h);
}

void BM_ShowSection(benchmark::State& state) {
  const auto section = sectionOfSize(static_cast<std::size_t>(state.range(0)));
  // Formatted once outside the timed span, to report the real text size rather than the estimate.
  const auto textBytes = tw::core::FormatValue(section.Data, 0).size();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    tw::app::renderSection(*gApp, section);
    waitForFrame();
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    // Back to a small page so every run starts from the same state.
    tw::app::renderError(*gApp, "x");
    // Draws the small page before the next run's clock starts, so its cost isn't counted there.
    waitForFrame();
  }
  state.counters["text_KiB"] = static_cast<double>(textBytes) / 1024.0;
}
BENCHMARK(BM_ShowSection)
    ->Arg(1536)
    ->Arg(10 << 10)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  gtk_init(nullptr, nullptr);
  gApp = new tw::app::App;
  gApp->win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(gApp->win), tw::app::kWindowWidth, tw::app::kWindowHeight);
  tw::app::applyCSS();
  gApp->connection.manifest.Sections = {{"overview", "Übersicht"}, {"bench", "Messung"}};
  gApp->connection.manifest.Channel = {{"display_name", "Messkanal"}};
  tw::app::renderShell(*gApp);
  gtk_widget_show_all(gApp->win);
  // Gets the window's first layout and drawing done before anything is measured.
  waitForFrame();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // _exit runs no destructors or exit handlers and flushes no streams, so buffered results must be
  // written out first.
  std::fflush(nullptr);
  _exit(0);
}
