#pragma once
// Watches the computer's network and sleep for the whole run: when the
// network is available again, the connect error screen tries at once and an
// offline shell probes at once; after a resume (resume_watch.h; without
// logind, the network coming back stands in for it)
// the shell renews its session and reloads the section shown, and the
// connect error screen tries at once. Main loop only.
namespace tw::app {

struct App;

// Starts watching for app's window; stops when the window is destroyed.
void watchConnectivity(App& app);

// What the watch does, for its callers and tests: the network's
// availability changed to `available`; and the computer woke up.
void networkChanged(App& app, bool available);
void resumed(App& app);

}  // namespace tw::app
