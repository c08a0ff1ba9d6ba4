// The click registry and the main-loop queue with their C shims, and the
// count of running background tasks.
#include "app/runtime/main_loop.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tw::app {
namespace {

using SharedAction = std::shared_ptr<const Action>;

// One lock over both counters and both maps. It is never held while an
// action runs or while GLib is called, so actions may register buttons or
// queue steps themselves.
struct BridgeState {
  std::mutex mu;
  std::int64_t nextClick = 1;
  std::int64_t nextQueue = 1;
  std::map<std::int64_t, SharedAction> clicks;
  std::map<std::int64_t, Action> queue;
  int running = 0;
};

// Never destroyed: detached tasks may still call schedule() while the process
// ends, and must not find a destructed lock.
BridgeState& state() {
  static BridgeState* s = new BridgeState;
  return *s;
}

// Ids travel through GLib's user-data pointer and come back as 32-bit ints.
gpointer idToPointer(std::int64_t id) {
  return GINT_TO_POINTER(static_cast<gint>(id));
}

void onClicked(GtkWidget*, gpointer data) {
  runClickAction(GPOINTER_TO_INT(data));
}

// The click can no longer arrive once its button is gone, so its action and
// everything the action captured are released with the button.
void onClickHandlerGone(gpointer data, GClosure*) {
  SharedAction gone;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    auto it = s.clicks.find(GPOINTER_TO_INT(data));
    if (it == s.clicks.end()) return;
    gone = std::move(it->second);
    s.clicks.erase(it);
  }
  // `gone` is destroyed here, outside the lock.
}

gboolean onIdle(gpointer data) {
  return runScheduledStep(GPOINTER_TO_INT(data)) ? TRUE : FALSE;
}

// Only for a window that runs its own gtk_main; an application object ends
// its loop by itself when its window goes.
void onDestroyQuit(GtkWidget*, gpointer) {
  if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace

int addCB(Action action) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  const std::int64_t id = s.nextClick++;
  s.clicks[id] = std::make_shared<const Action>(std::move(action));
  return static_cast<int>(id);
}

void schedule(Action step) {
  auto& s = state();
  std::int64_t id = 0;
  {
    std::lock_guard lock(s.mu);
    id = s.nextQueue++;
    s.queue[id] = std::move(step);
  }
  tw_idle(static_cast<int>(id));
}

void runTask(std::function<void()> work) {
  auto& s = state();
  {
    std::lock_guard lock(s.mu);
    ++s.running;
  }
  std::thread([work = std::move(work)]() mutable {
    work();
    // Drop what the work captured before the task counts as finished.
    work = nullptr;
    auto& st = state();
    std::lock_guard lock(st.mu);
    --st.running;
  }).detach();
}

BridgeStats bridgeStats() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return BridgeStats{s.nextClick, s.nextQueue, s.clicks.size(), s.queue.size(), s.running};
}

}  // namespace tw::app

// GLib's callbacks and the C entries live outside the namespace.
using namespace tw::app;  // NOLINT(google-build-using-namespace)

extern "C" {

void tw_idle(int id) {
  g_idle_add(onIdle, idToPointer(id));
}

void tw_on_click(GtkWidget* w, int id) {
  // The destroy notifier runs when the handler goes, that is when the button
  // is destroyed; it releases the registry entry.
  g_signal_connect_data(w, "clicked", G_CALLBACK(onClicked), idToPointer(id), onClickHandlerGone,
                        static_cast<GConnectFlags>(0));
}

void tw_on_destroy(GtkWidget* w) {
  g_signal_connect_data(w, "destroy", G_CALLBACK(onDestroyQuit), nullptr, nullptr,
                        static_cast<GConnectFlags>(0));
}

void runClickAction(std::int32_t id) {
  tw::app::SharedAction action;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    auto it = s.clicks.find(id);
    if (it == s.clicks.end()) return;
    // A copy of the handle: the action may destroy its own button, which
    // releases the registry entry while the action is still running.
    action = it->second;
  }
  if (action && *action) (*action)();
}

std::int32_t runScheduledStep(std::int32_t id) {
  tw::app::Action step;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    auto it = s.queue.find(id);
    if (it != s.queue.end()) {
      step = std::move(it->second);
      s.queue.erase(it);
    }
  }
  if (step) step();
  return 0;
}

}  // extern "C"
