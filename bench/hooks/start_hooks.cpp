// The measurement build's start hooks: bench_hook.h's, installed before the
// window is made.
#include "app/start_hooks.h"

#include "hooks/bench_hook.h"

namespace tw::app {

void installStartHooks(App& app) {
  installBenchHook(app);
}

}  // namespace tw::app
