// The screens that follow the connection's outcomes.
#include "app/connection_screens.h"

#include <string_view>
#include <utility>

#include "app/app.h"
#include "app/desktop/background_mode.h"
#include "app/desktop/shortcut_portal.h"
#include "app/screens/connect_error_screen.h"
#include "app/screens/loading_screen.h"
#include "app/screens/pairing.h"
#include "app/screens/section_page.h"
#include "app/screens/shell.h"
#include "app/screens/status_line.h"
#include "app/voice_control/voice_switch.h"

namespace tw::app {
namespace {

// Connected: the shell, the clip key, a warning kept for the status line,
// the overview, and the voice trigger unless an action that started the
// program decides whether the run goes on to listen (background_mode.h).
void showConnected(App& app) {
  renderShell(app);
  startClipShortcut(app);
  if (!app.pendingWarning.empty()) {
    setStatusLine(app, std::exchange(app.pendingWarning, {}), true);
  }
  loadSection(app, "overview");
  if (app.cfg.VoiceEnabled && !actionWaiting(app.background)) startVoice(app);
  runStartAction(app);
}

// Reloads the section only while the user looks at it: a form's input or
// the microphone page stays as it is. False when nothing was reloaded.
bool reloadSectionShown(App& app) {
  if (app.shell.sectionID.empty() || app.shell.sectionPage != app.contentGen) return false;
  loadSection(app, app.shell.sectionID);
  return true;
}

}  // namespace

void routeConnectionEvents(App& app) {
  ConnectionEvents& events = app.connection.events;
  events.connecting = [](App& a) { setRootLoading(a, "Verbindung zu Tidewhistle …"); };
  events.connected = showConnected;
  events.needsPairing = [](App& a) { renderPairing(a); };
  events.unreachable = [](App& a, std::string_view reason) { renderConnectError(a, reason); };
  events.serviceBack = reloadSectionShown;
  events.networkBack = [](App& a) { reconnectNow(a); };
}

}  // namespace tw::app
