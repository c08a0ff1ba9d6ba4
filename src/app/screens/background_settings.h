#pragma once
// The microphone page's block of settings for running in the background.
#include <gtk/gtk.h>

namespace tw::app {

struct App;

// The block with the two check boxes, "Im Hintergrund weiterlaufen" and
// "Beim Anmelden starten", each with its line of explanation.
GtkWidget* backgroundSettings(App& app);

}  // namespace tw::app
