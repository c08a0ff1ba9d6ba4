#pragma once
// Every settings change is written through saveSettings. Main loop only.
#include <functional>

namespace tw::app {

struct App;

// Writes a copy of app.cfg to the settings file, off the main loop
// (settings_writer.h). A failure is reported once, in the danger look: in the
// status line when the shell is up as the write ends, otherwise as
// app.pendingWarning for the next shell (a later successful save drops it,
// the file then being current). `then` runs on the main loop once the write
// that carried these settings has ended: `then(true)` once it holds them.
void saveSettings(App& app, std::function<void(bool written)> then = {});

}  // namespace tw::app
