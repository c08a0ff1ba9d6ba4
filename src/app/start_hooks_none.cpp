// The program as shipped: no start hooks.
#include "app/start_hooks.h"

namespace tw::app {

void installStartHooks(App&) {}

}  // namespace tw::app
