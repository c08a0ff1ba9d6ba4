#pragma once
// What the connection to the service keeps for the run: the client, the
// network settings every client gets, the manifest of the shell, the connect
// error screen's back-off, the requests sent before the window was up, and
// where the connection's parts report what happened.
#include <functional>
#include <memory>
#include <string_view>

#include "core/client.h"
#include "core/types.h"

namespace tw::app {

struct App;
struct EarlyConnect;

// What the connect flow (connect_flow.h), the shell's upkeep
// (connection_watch.h) and the network watch (network_watch.h) report. The
// window (connection_screens.h) turns each into a screen; the service's parts
// know no screen. An empty entry is skipped (tests that build a part alone).
struct ConnectionEvents {
  // A connect began: the window shows that it waits.
  std::function<void(App&)> connecting;
  // Connected: app.connection.manifest holds the manifest.
  std::function<void(App&)> connected;
  // The service refused the stored token, which is forgotten: pairing again
  // is the way on.
  std::function<void(App&)> needsPairing;
  // The service could not be reached or failed without refusing the token.
  std::function<void(App&, std::string_view reason)> unreachable;
  // The service is back, or the session was renewed after a resume: what the
  // shell shows of it may be stale. True when the section shown is being
  // loaded again (a form or the microphone page stays as it is).
  std::function<bool(App&)> serviceBack;
  // The network is available again or the computer woke up: a connect that
  // failed may try again at once.
  std::function<void(App&)> networkBack;
};

struct ConnectionState {
  std::shared_ptr<tw::core::Client> client;
  // Proxies and trusted roots, read once on the main thread before any other
  // thread began (early_requests.h): every client made later gets these, never a
  // reading of the environment GTK has changed meanwhile.
  tw::core::NetworkEnvironment network;
  tw::core::Manifest manifest;
  // Connect attempts that failed in a row: the back-off of the connect error
  // screen (connect_error_screen.h). Back to 0 once the shell is up.
  int reconnectAttempts = 0;
  // Requests sent before the window was up (early_requests.h): the connect flow
  // takes `early`'s manifest and hands it on as `earlyOverview`, whose
  // section the first loadSection of "overview" takes. Each is used once.
  std::shared_ptr<EarlyConnect> early;
  std::shared_ptr<EarlyConnect> earlyOverview;
  ConnectionEvents events;
};

}  // namespace tw::app
