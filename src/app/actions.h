#pragma once
// What a click on a section's action button does.
#include "app/app.h"

namespace tw::app {

// Runs on the main loop with the button's own copy of the action.
void handleAction(App& app, tw::core::Action action);

}  // namespace tw::app
