#pragma once
// A job of background work whose result lands on a screen (screen_jobs.h),
// as its starter and the records that hold one see it: whether its result
// is still to come, and what it was started for. Main loop only.
#include <cstdint>
#include <memory>
#include <utility>

namespace tw::app {

struct App;

// What a result is meant for: the root screen shown when the work started
// (the pairing screen, the loading screen, the shell), or the content page.
enum class Scope { Root, Page };

// The root screen and content page shown at one moment.
struct PageStamp {
  std::uint64_t root = 0;
  std::uint64_t content = 0;

  static PageStamp of(const App& app);
  bool sameRoot(const App& app) const;
  bool samePage(const App& app) const;
  bool current(const App& app, Scope scope) const {
    return scope == Scope::Page ? samePage(app) : sameRoot(app);
  }
};

namespace detail {

struct JobState {
  PageStamp stamp;
  Scope scope = Scope::Root;
  bool finished = false;  // the result has come back, or the job was cancelled
};

}  // namespace detail

// A job started by runScreenJob. Main loop only.
class Job {
 public:
  Job() = default;
  explicit Job(std::shared_ptr<detail::JobState> state) : state_(std::move(state)) {}

  // True from the start until the result has come back or cancel().
  bool pending() const { return state_ && !state_->finished; }
  // Pending, and what it was started for is still shown.
  bool pendingFor(const App& app) const {
    return pending() && state_->stamp.current(app, state_->scope);
  }
  // The result is dropped when it comes back: neither step runs.
  void cancel() {
    if (state_) state_->finished = true;
  }

 private:
  std::shared_ptr<detail::JobState> state_;
};

}  // namespace tw::app
