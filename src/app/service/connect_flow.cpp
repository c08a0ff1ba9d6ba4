// The connect flow: the session and the manifest, and their outcome told to
// the window (ConnectionEvents).
#include "app/service/connect_flow.h"

#include <utility>

#include "app/app.h"
#include "app/runtime/screen_jobs.h"
#include "app/save_settings.h"
#include "app/service/early_requests.h"

namespace tw::app {
namespace {

// The connect flow's outcome, on the main loop, while the loading screen this
// connect put up is still shown: connected, pairing needed, or unreachable.
void connectOutcome(App* a, tw::Result<tw::core::Manifest> outcome) {
  ConnectionEvents& events = a->connection.events;
  if (!outcome) {
    if (isRefusal(outcome.error())) {
      a->cfg.Token.clear();
      saveSettings(*a);
      if (events.needsPairing) events.needsPairing(*a);
    } else if (events.unreachable) {
      events.unreachable(*a, outcome.error().message);
    }
    return;
  }
  a->connection.manifest = std::move(*outcome);
  a->connection.reconnectAttempts = 0;
  if (events.connected) events.connected(*a);
}

}  // namespace

void connect(App& app) {
  // The requests that began before the window, if they were made for these
  // very settings; otherwise a fresh client.
  if (app.connection.early && app.connection.early->baseURL == app.cfg.BaseURL &&
      app.connection.early->token == app.cfg.Token) {
    app.connection.client = app.connection.early->client;
  } else {
    app.connection.early.reset();
    app.connection.client =
        tw::core::NewClient(app.cfg.BaseURL, app.cfg.Token, app.connection.network);
  }
  connectWithClient(app);
}

// Only the service's own verdict on the token forgets it (see Error::refused):
// a 401/403 from a proxy, a firewall or a host the service moved to is shown
// on the error screen, where the user decides.
bool isRefusal(const tw::Error& e) {
  return e.refused;
}

void connectWithClient(App& app) {
  if (app.connection.events.connecting) app.connection.events.connecting(app);
  App* a = &app;
  auto outcome = [a](tw::Result<tw::core::Manifest> manifest) {
    connectOutcome(a, std::move(manifest));
  };
  if (app.connection.early && app.connection.early->client == app.connection.client) {
    app.connection.earlyOverview = std::exchange(app.connection.early, nullptr);
    // Arrived while GTK started: the shell follows the loading screen at
    // once, before that is ever drawn.
    if (auto manifest = app.connection.earlyOverview->manifest.take()) {
      outcome(std::move(*manifest));
      return;
    }
    app.connection.earlyOverview->manifest.whenReady(
        handBack<tw::Result<tw::core::Manifest>>(app, Scope::Root, std::move(outcome)));
    return;
  }
  runScreenJob(
      app, Scope::Root,
      [client = app.connection.client]() -> tw::Result<tw::core::Manifest> {
        if (!client) return tw::Fail("kein Client");
        if (auto session = client->StartSession(); !session) {
          return std::unexpected(session.error());
        }
        return client->Manifest();
      },
      std::move(outcome));
}

}  // namespace tw::app
