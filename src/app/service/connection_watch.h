#pragma once
// What the shell does on its own while it is up: it renews the session every
// 10 minutes; when a request cannot reach the service it marks the top bar
// "OFFLINE" and probes with a light request (a session) after a back-off
// until the service answers, then drops the mark and reloads the section
// shown; after a resume it renews the session on fresh connections and
// reloads the section shown. None of it ever forgets the token. Main loop only.
namespace tw::app {

struct App;

inline constexpr int kRenewSeconds = 10 * 60;

// Starts watching the shell that was just made the root screen. Everything
// it starts goes with the shell.
void watchShell(App& app);

// The computer woke up: idle connections are dropped (they may have died
// meanwhile), the session is renewed and, once it is, the section shown is
// reloaded.
void afterResume(App& app);

// The network is back: an offline shell probes at once.
void probeNow(App& app);

// A request that no listener of the shell heard (the overview sent before the
// shell was up) did not reach the service: the shell goes offline as for any
// other such request.
void serviceUnreached(App& app);

// A section has loaded: the service is back for good, and the next outage
// starts the probes' back-off from its first wait.
void sectionLoaded(App& app);

}  // namespace tw::app
