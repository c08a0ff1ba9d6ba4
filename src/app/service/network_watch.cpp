// The network monitor and the resume, watched for the run: what each tells
// the connect error screen and the shell.
#include "app/service/network_watch.h"

#include <gio/gio.h>

#include "app/app.h"
#include "app/desktop/resume_watch.h"
#include "app/service/connection_watch.h"

namespace tw::app {
namespace {

// Lives from watchConnectivity until the window is gone.
struct Watch {
  App* app = nullptr;
  GNetworkMonitor* monitor = nullptr;
  gulong monitorHandler = 0;
  bool available = true;
  unsigned resumeListener = 0;
};

bool lastAvailable(Watch& w, bool available) {
  const bool back = available && !w.available;
  w.available = available;
  return back;
}

void onNetworkChanged(GNetworkMonitor*, gboolean available, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  if (!lastAvailable(*w, available != FALSE)) return;
  // Without logind, the network coming back is the best sign of a resume.
  if (resumeWatch(*w->app).LogindPresent()) {
    networkChanged(*w->app, true);
  } else {
    resumed(*w->app);
  }
}

void onWindowGone(GtkWidget*, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  g_signal_handler_disconnect(w->monitor, w->monitorHandler);
  resumeWatch(*w->app).Forget(w->resumeListener);
  delete w;
}

// A connect that failed tries again at once (the window decides what that
// means for the screen it shows).
void tellNetworkBack(App& app) {
  if (app.connection.events.networkBack) app.connection.events.networkBack(app);
}

}  // namespace

void networkChanged(App& app, bool available) {
  if (!available) return;
  tellNetworkBack(app);
  probeNow(app);
}

void resumed(App& app) {
  tellNetworkBack(app);
  afterResume(app);
}

void watchConnectivity(App& app) {
  // The system bus first: GLib's network monitor may take the same shared
  // connection, whose exit-on-close the resume watch turns off.
  ResumeWatch& resume = resumeWatch(app);
  auto* w = new Watch;
  w->app = &app;
  App* a = &app;
  w->resumeListener = resume.Listen([a] { resumed(*a); });
  w->monitor = g_network_monitor_get_default();
  w->available = g_network_monitor_get_network_available(w->monitor) != FALSE;
  w->monitorHandler =
      g_signal_connect(w->monitor, "network-changed", G_CALLBACK(onNetworkChanged), w);
  g_signal_connect(app.win, "destroy", G_CALLBACK(onWindowGone), w);
}

}  // namespace tw::app
