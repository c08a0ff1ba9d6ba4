#pragma once
// The click registry and the queue that carries steps from any thread to the
// main loop, and the detached background tasks.
//
// Rule: widgets are created, changed and destroyed only on the main thread.
// A background task never calls GTK; it hands a step over with schedule().
#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "app/runtime/action.h"

namespace tw::app {

// Registers a click action; ids start at 1 and are never reused.
int addCB(Action action);
// Queues a step for one run on the main loop. Safe from any thread; steps
// queued one after another run in that order.
void schedule(Action step);

// Runs work on a detached background thread. The work must not touch GTK.
void runTask(std::function<void()> work);

// Bookkeeping, for tests and diagnostics.
struct BridgeStats {
  std::int64_t nextClickID = 0;  // id the next addCB will return
  std::int64_t nextQueueID = 0;  // id the next schedule will use
  std::size_t clickEntries = 0;  // live entries of the click registry
  std::size_t queueEntries = 0;  // steps waiting for the main loop
  int runningTasks = 0;          // background tasks not yet finished
};
BridgeStats bridgeStats();

}  // namespace tw::app

extern "C" {
// GLib reaches the program through these.
void tw_idle(int id);
void tw_on_click(GtkWidget* w, int id);
void tw_on_destroy(GtkWidget* w);
void runClickAction(std::int32_t id);
std::int32_t runScheduledStep(std::int32_t id);
}
