#pragma once
// The connect flow: from a stored pairing to the shell, the pairing screen or
// the connect error screen. Main loop only; the requests run in the
// background.
#include "app/app.h"
#include "core/error.h"

namespace tw::app {

// Connects with the stored settings: takes the requests sent before the
// window was up when they were made for these settings, else a new client.
void connect(App& app);
// Connects with app.client: the loading screen, then the session and the
// manifest; the shell once they are in.
void connectWithClient(App& app);
// The token is only given up when the service itself said no.
bool isRefusal(const tw::Error& e);

}  // namespace tw::app
