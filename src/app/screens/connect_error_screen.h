#pragma once
// The connect error screen ("Verbindung fehlgeschlagen") and its way back: a
// new attempt by itself after a back-off (2, 4, 8, 16, 30, 60 s, then every
// 60 s) with the time shown, "Erneut verbinden" at once, and "Neu koppeln"
// after a question.
#include <gtk/gtk.h>

#include <string_view>

namespace tw::app {

struct App;

// A connect that failed without the service refusing the token: the pairing
// is kept; the screen tries again by itself, and the user may try at once or
// pair anew.
void renderConnectError(App& app, std::string_view message);

// Packs the countdown, the buttons and the (hidden) question into `column`
// of the error screen `screen` (its root widget) and starts the countdown of
// the next attempt. The timer belongs to the screen and goes with it.
void addReconnectControls(App& app, GtkWidget* screen, GtkWidget* column);

// The connect error screen shown now tries again at once (the network is
// back, or the computer woke up). Nothing happens on any other screen.
void reconnectNow(App& app);

}  // namespace tw::app
