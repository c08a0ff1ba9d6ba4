// The settings writer: one background write at a time, the newest copy last.
#include "app/runtime/settings_writer.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/runtime/main_loop.h"

namespace tw::app {
namespace {

struct Writer {
  std::mutex mu;
  std::condition_variable idle;
  std::optional<tw::core::Config> waiting;
  std::vector<SettingsWritten> waitingDone;
  bool busy = false;  // a task is writing, or about to
  // keepBeforeSaving's file, until a copy of it is kept.
  std::string keepFirst;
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
    w.waiting.reset();
    auto done = std::exchange(w.waitingDone, {});
    const std::string keep = w.keepFirst;
    lock.unlock();
    tw::Status saved = keep.empty() ? tw::Status{} : tw::core::KeepBadCopy(keep);
    if (saved) {
      if (!keep.empty()) {
        std::lock_guard kept(w.mu);
        if (w.keepFirst == keep) w.keepFirst.clear();
      }
      saved = tw::core::SaveConfig(std::move(cfg));
    } else {
      saved =
          tw::Fail(keep + " bleibt, wie sie ist, da keine Kopie davon angelegt werden konnte (" +
                   saved.error().message + ")");
    }
    schedule([done = std::move(done), saved = std::move(saved)] {
      for (const SettingsWritten& d : done) {
        if (d) d(saved);
      }
    });
    lock.lock();
  }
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

void keepBeforeSaving(std::string path) {
  Writer& w = writer();
  std::lock_guard lock(w.mu);
  w.keepFirst = std::move(path);
}

bool waitForSettingsWritten(std::chrono::milliseconds limit) {
  Writer& w = writer();
  std::unique_lock lock(w.mu);
  return w.idle.wait_for(lock, limit, [&] { return !w.busy; });
}

}  // namespace tw::app
