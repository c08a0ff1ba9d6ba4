/*
 * Saves settings in the background, one write at a time. A call made during a write replaces any
 * configuration still waiting, so only the newest is written next, and its outcome goes to all
 * callbacks gathered for it.
 */
#include "app/settings_writer.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/bridge.h"

namespace tw::app {
namespace {

struct Writer {
  std::mutex mu;
  std::condition_variable idle;
  std::optional<tw::core::Config> waiting;
  std::vector<SettingsWritten> waitingDone;
  bool busy = false;  // a task is writing, or about to
};

// Never destroyed: a write may still run while the process ends.
Writer& writer() {
  static auto* w = new Writer;
  return *w;
}

void writeWaiting() {
  Writer& w = writer();
  std::unique_lock lock(w.mu);
  while (w.waiting) {
    tw::core::Config cfg = std::move(*w.waiting);
    // Moving out leaves the optional engaged; without the reset the loop would never end.
    w.waiting.reset();
    auto done = std::exchange(w.waitingDone, {});
    lock.unlock();
    tw::Status saved = tw::core::SaveConfig(std::move(cfg));
    schedule([done = std::move(done), saved = std::move(saved)] {
      for (const SettingsWritten& d : done) {
        if (d) d(saved);
      }
    });
    lock.lock();
  }
  // Cleared under the lock that saw nothing waiting, so a new configuration either joins this loop
  // or starts another task.
  w.busy = false;
  w.idle.notify_all();
}

}  // namespace

void writeSettings(tw::core::Config cfg, SettingsWritten done) {
  Writer& w = writer();
  std::lock_guard lock(w.mu);
  w.waiting = std::move(cfg);
  w.waitingDone.push_back(std::move(done));
  if (w.busy) return;
  w.busy = true;
  runTask(writeWaiting);
}

// True means no write is left, not that saving succeeded or the callbacks have run.
bool waitForSettingsWritten(std::chrono::milliseconds limit) {
  Writer& w = writer();
  std::unique_lock lock(w.mu);
  return w.idle.wait_for(lock, limit, [&] { return !w.busy; });
}

}  // namespace tw::app
