// The measurement hooks for the start-up benchmark and the end-to-end
// harnesses (TIDEWHISTLE_BENCH, TIDEWHISTLE_BENCH_STATUS); see bench_hook.h.
#include "hooks/bench_hook.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "app/screens/section_page.h"

namespace tw::app {
namespace {

// One instance is allocated by installBenchHook and never freed, since the section hook and the
// signal handlers all hold a bare pointer to it. A nonzero paintHandler means a frame is already
// being waited for. remaining counts the reloads still to do, and -1 marks the run as finished.
struct BenchState {
  App* app = nullptr;
  long remaining = 0;
  bool firstDone = false;
  gulong paintHandler = 0;
  bool waitsForRealize = false;
};

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Six is the length of "VmRSS:"; strtol skips the padding after it and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

long long monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// With TIDEWHISTLE_BENCH_SMAPS=<file>, the memory map with each mapping's
// resident size as it is at the first frame, for bench/window_bench's
// breakdown.
void copySmaps() {
  const char* out = std::getenv("TIDEWHISTLE_BENCH_SMAPS");
  if (!out || !*out) return;
  std::ifstream in("/proc/self/smaps");
  std::ofstream copy(out);
  copy << in.rdbuf();
}

void onAfterPaint(GdkFrameClock* clock, gpointer data) {
  auto* st = static_cast<BenchState*>(data);
  // One-shot: cleared before loadSection below, because the section hook arms a new handler only
  // while paintHandler is 0.
  g_signal_handler_disconnect(clock, st->paintHandler);
  st->paintHandler = 0;
  if (!st->firstDone) {
    st->firstDone = true;
    std::printf("first-frame %lld\nrss-kib %ld\n", monotonicNs(), rssKiB());
    std::fflush(stdout);
    // Copied after both figures are printed, so the copying counts in neither of them.
    copySmaps();
  }
  // With N=2 the frames go: first frame, 2 to 1 and reload; second, 1 to 0 and reload; third,
  // final figure and close.
  if (st->remaining > 0) {
    --st->remaining;
    loadSection(*st->app, st->app->shell.sectionID);
    return;
  }
  std::printf("rss-after-kib %ld\n", rssKiB());
  std::fflush(stdout);
  // Set before the window is destroyed, so that neither the section hook nor onRealize arms
  // another handler.
  st->remaining = -1;
  gtk_widget_destroy(st->app->win);
}

const char* screenName(Screen s) {
  switch (s) {
    case Screen::Loading:
      return "loading";
    case Screen::Pairing:
      return "pairing";
    case Screen::ConnectError:
      return "connect-error";
    case Screen::Shell:
      return "shell";
    case Screen::None:
      break;
  }
  return "other";
}

void printScreen(App& app) {
  std::fprintf(stderr, "tw-status %lld screen %s\n", monotonicNs(), screenName(app.screen));
  std::fflush(stderr);
}

void onRealize(GtkWidget* win, gpointer data) {
  auto* st = static_cast<BenchState*>(data);
  if (st->paintHandler || st->remaining < 0) return;
  st->paintHandler = g_signal_connect(gtk_widget_get_frame_clock(win), "after-paint",
                                      G_CALLBACK(onAfterPaint), st);
}

void printStatusText(App& app, GtkWidget* label) {
  std::string text = gtk_label_get_text(GTK_LABEL(label));
  // Stepping by 2 passes the backslash and the n just written in place of the one line break.
  for (std::size_t i = 0; (i = text.find('\n', i)) != std::string::npos; i += 2) {
    text.replace(i, 1, "\\n");
  }
  std::fprintf(stderr, "tw-status %lld %s %s\n", monotonicNs(),
               label == app.shell.voiceStatus ? "voice" : "status", text.c_str());
  std::fflush(stderr);
}

}  // namespace

void installBenchHook(App& app) {
  installBenchDrive(app);
  if (const char* trace = std::getenv("TIDEWHISTLE_BENCH_STATUS"); trace && *trace) {
    app.hooks.afterStatusText = printStatusText;
    app.hooks.afterRoot = printScreen;
  }
  const char* env = std::getenv("TIDEWHISTLE_BENCH");
  if (!env || !*env) return;
  // atol yields 0 for text that is no number, which measures the first frame without reloads.
  // Negative values are raised to 0, as -1 means finished.
  auto* st = new BenchState{&app, std::max(0L, std::atol(env)), false, 0, false};
  app.hooks.afterSection = [st](App& a) {
    if (st->paintHandler || st->remaining < 0) return;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(a.win);
    if (!clock) {
      // Shown before the window was: its first frame is the one.
      if (!st->waitsForRealize) {
        // Several sections may load before the window is realized; the flag keeps it to one
        // connection.
        st->waitsForRealize = true;
        g_signal_connect(a.win, "realize", G_CALLBACK(onRealize), st);
      }
      return;
    }
    st->paintHandler = g_signal_connect(clock, "after-paint", G_CALLBACK(onAfterPaint), st);
    // Asks for a frame even if the section changed nothing visible; after-paint might otherwise
    // not come.
    gtk_widget_queue_draw(a.win);
  };
}

}  // namespace tw::app
