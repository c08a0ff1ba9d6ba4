// Screen jobs: whether a result that came back is still meant for what is
// shown.
#include "app/runtime/screen_jobs.h"

#include "app/app.h"

namespace tw::app {

PageStamp PageStamp::of(const App& app) {
  return {app.rootGen, app.contentGen};
}

bool PageStamp::sameRoot(const App& app) const {
  return app.rootGen == root;
}

bool PageStamp::samePage(const App& app) const {
  return sameRoot(app) && app.contentGen == content;
}

namespace detail {

void finishJob(App& app, JobState& job, const std::function<void()>& then,
               const std::function<void()>& otherwise) {
  if (job.finished) return;
  job.finished = true;
  if (job.stamp.current(app, job.scope)) {
    then();
  } else if (otherwise && (job.scope == Scope::Root || job.stamp.sameRoot(app))) {
    otherwise();
  }
}

}  // namespace detail

}  // namespace tw::app
