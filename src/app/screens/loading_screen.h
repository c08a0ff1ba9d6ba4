#pragma once
// The loading screen, and the frame it shares with the connect error screen.
#include <gtk/gtk.h>

#include <string_view>

namespace tw::app {

struct App;

// The loading screen's frame: the brand on a column that the screen fills.
GtkWidget* loadingFrame();
// Makes a loading screen with this text the root screen.
void setRootLoading(App& app, std::string_view text);

}  // namespace tw::app
