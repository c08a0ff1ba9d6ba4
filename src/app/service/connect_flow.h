#pragma once
// The connect flow: from a stored pairing to the service's manifest, or to
// the reason there is none. What happened goes to the window through
// app.connection.events (connected, pairing needed, unreachable), which puts
// up the screen. Main loop only; the requests run in the background.
#include "core/error.h"

namespace tw::app {

struct App;

// Connects with the stored settings: takes the requests sent before the
// window was up when they were made for these settings, else a new client.
void connect(App& app);
// Connects with app.connection.client: tells the window it connects, then
// asks for the session and the manifest, and tells the window the outcome.
void connectWithClient(App& app);
// The token is only given up when the service itself said no.
bool isRefusal(const tw::Error& e);

}  // namespace tw::app
