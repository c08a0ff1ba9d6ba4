// The connect flow: the session and the manifest, and what their outcome
// puts up (the shell, the pairing screen, the connect error screen).
#include "app/service/connect_flow.h"

#include <utility>

#include "app/desktop/background_mode.h"
#include "app/desktop/shortcut_portal.h"
#include "app/runtime/screen_jobs.h"
#include "app/screens/connect_error_screen.h"
#include "app/screens/loading_screen.h"
#include "app/screens/pairing.h"
#include "app/screens/section_page.h"
#include "app/screens/shell.h"
#include "app/screens/status_line.h"
#include "app/service/early_requests.h"
#include "app/voice_control/voice_switch.h"

namespace tw::app {
namespace {

// The connect flow's outcome, on the main loop, while the loading screen this
// connect put up is still shown: the shell, the pairing screen or the error
// screen.
void connectOutcome(App* a, tw::Result<tw::core::Manifest> outcome) {
  if (!outcome) {
    if (isRefusal(outcome.error())) {
      a->cfg.Token.clear();
      saveSettings(*a);
      renderPairing(*a);
    } else {
      renderConnectError(*a, outcome.error().message);
    }
    return;
  }
  a->manifest = std::move(*outcome);
  a->reconnectAttempts = 0;
  renderShell(*a);
  startClipShortcut(*a);
  if (!a->pendingWarning.empty()) setStatusLine(*a, std::exchange(a->pendingWarning, {}), true);
  loadSection(*a, "overview");
  // An action that started the program decides whether the run goes on to
  // listen (background_mode.h).
  if (a->cfg.VoiceEnabled && !actionWaiting(*a)) startVoice(*a);
  runStartAction(*a);
}

}  // namespace

void connect(App& app) {
  // The requests that began before the window, if they were made for these
  // very settings; otherwise a fresh client.
  if (app.early && app.early->baseURL == app.cfg.BaseURL && app.early->token == app.cfg.Token) {
    app.client = app.early->client;
  } else {
    app.early.reset();
    app.client = tw::core::NewClient(app.cfg.BaseURL, app.cfg.Token, app.network);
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
  setRootLoading(app, "Verbindung zu Tidewhistle …");
  App* a = &app;
  auto outcome = [a](tw::Result<tw::core::Manifest> manifest) {
    connectOutcome(a, std::move(manifest));
  };
  if (app.early && app.early->client == app.client) {
    app.earlyOverview = std::exchange(app.early, nullptr);
    // Arrived while GTK started: the shell follows the loading screen at
    // once, before that is ever drawn.
    if (auto manifest = app.earlyOverview->manifest.take()) {
      outcome(std::move(*manifest));
      return;
    }
    app.earlyOverview->manifest.whenReady(
        handBack<tw::Result<tw::core::Manifest>>(app, Scope::Root, std::move(outcome)));
    return;
  }
  runScreenJob(
      app, Scope::Root,
      [client = app.client]() -> tw::Result<tw::core::Manifest> {
        if (!client) return tw::Fail("kein Client");
        if (auto session = client->StartSession(); !session) {
          return std::unexpected(session.error());
        }
        return client->Manifest();
      },
      std::move(outcome));
}

}  // namespace tw::app
