#pragma once
// What a special build adds to the program at its start. The measurement
// build links bench/hooks, whose installStartHooks installs its hooks
// (App::hooks); the program as shipped links start_hooks_none.cpp, which adds
// nothing. The program itself includes nothing from bench/.
namespace tw::app {

struct App;

// Called once by the first activation, right before the window is made.
void installStartHooks(App& app);

}  // namespace tw::app
