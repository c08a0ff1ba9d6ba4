#include "app/actions.h"

namespace tw::app {

// The action forms and their submission are not built yet: a click does nothing.
void handleAction(App& app, tw::core::Action action) {
  (void)app;
  (void)action;
}

}  // namespace tw::app
