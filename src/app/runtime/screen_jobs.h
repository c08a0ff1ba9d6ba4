#pragma once
// Background work whose result lands on a screen. The work runs on a thread
// of its own and never touches GTK; its result comes back to the main loop,
// where it is shown only if the screen it was meant for is still there.
//
// Every request the window sends goes this way (connect, pairing, section,
// submission, browser link, clip, device search, the listing of a voice
// start): a late result never touches a page the user has left, and the
// widgets of a replaced screen are never touched at all.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "app/runtime/job.h"
#include "app/runtime/main_loop.h"

namespace tw::app {

namespace detail {

// On the main loop: runs `then` or `otherwise` (either may be empty) as the
// job's state and what is shown decide; see runScreenJob.
void finishJob(App& app, JobState& job, const std::function<void()>& then,
               const std::function<void()>& otherwise);

}  // namespace detail

// No fallback: a result for a screen that is gone is dropped.
using NoFallback = std::nullptr_t;

// Makes the hand-back for a result of type T that comes from elsewhere than a
// runScreenJob work (a request sent before the window was up): call it
// once, from any thread. What `scope` names is taken as shown now; `then` and
// `otherwise` run as with runScreenJob.
template <class T, class Then, class Else = NoFallback>
std::function<void(T)> handBack(App& app, Scope scope, Then then, Else otherwise = {},
                                Job* job = nullptr) {
  auto state =
      std::make_shared<detail::JobState>(detail::JobState{PageStamp::of(app), scope, false});
  if (job) *job = Job(state);
  App* a = &app;
  return [a, state, then = std::move(then), otherwise = std::move(otherwise)](T result) {
    schedule([a, state, then, otherwise, result = std::move(result)]() mutable {
      std::function<void()> fallback;
      if constexpr (!std::is_same_v<Else, NoFallback>) {
        fallback = [&] { otherwise(std::move(result)); };
      }
      detail::finishJob(
          *a, *state, [&] { then(std::move(result)); }, fallback);
    });
  };
}

// Runs work() on a background thread and hands its result back to the main
// loop. There then(result) runs if the root screen (Scope::Root) or content
// page (Scope::Page) shown now is still shown. If it is not, otherwise(result)
// runs instead, if given, as long as the next wider thing is still there: for
// a page, the root screen it was on (the shell, whose status line can still
// tell); for a root screen, the run itself (a fallback then touches no widget
// of a screen: it opens a link or sends a notification). A cancelled job runs
// neither. The Job is for a starter that cancels or asks after it.
template <class Work, class Then, class Else = NoFallback>
Job runScreenJob(App& app, Scope scope, Work work, Then then, Else otherwise = {}) {
  using T = std::invoke_result_t<Work&>;
  Job job;
  auto back = handBack<T>(app, scope, std::move(then), std::move(otherwise), &job);
  runTask([work = std::move(work), back = std::move(back)]() mutable { back(work()); });
  return job;
}

}  // namespace tw::app
