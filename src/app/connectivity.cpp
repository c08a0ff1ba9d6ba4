/*
 * Turns two outside signals, the network coming back and the machine waking from sleep, into
 * reconnect attempts. One heap record carries the state between the GLib callbacks: the network
 * monitor reports at once, while the system bus arrives asynchronously and then adds logind's
 * sleep signal and a watch on its name. Whether logind is present decides how a returning network
 * is treated. Destroying the window ends it all, so the window must exist before watching starts.
 */
#include "app/connectivity.h"

#include <gio/gio.h>

#include "app/app.h"
#include "app/reconnect.h"
#include "app/shell_watch.h"

namespace tw::app {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";

// Lives from watchConnectivity until the window is gone and the system bus
// request has come back.
struct Watch {
  App* app = nullptr;
  GNetworkMonitor* monitor = nullptr;
  gulong monitorHandler = 0;
  bool available = true;
  GCancellable* cancel = nullptr;
  bool busPending = false;
  bool windowGone = false;
  GDBusConnection* bus = nullptr;
  guint sleepSignal = 0;
  guint nameWatch = 0;
  bool logind = false;  // logind is on the system bus and tells of resumes
};

// Stores the new state and reports only the step from down to up: false then true gives true,
// while true then true gives false, so repeated signals from the monitor cause no reconnect.
bool lastAvailable(Watch& w, bool available) {
  const bool back = available && !w.available;
  w.available = available;
  return back;
}

void onNetworkChanged(GNetworkMonitor*, gboolean available, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  if (!lastAvailable(*w, available != FALSE)) return;
  // Without logind, the network coming back is the best sign of a resume.
  if (w->logind) {
    // With logind present, PrepareForSleep reports the resume itself, so this path only reconnects
    // and probes.
    networkChanged(*w->app, true);
  } else {
    resumed(*w->app);
  }
}

void onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* params, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  // Starts as TRUE so that a signal with unexpected parameters counts as going to sleep and
  // triggers nothing.
  gboolean sleeping = TRUE;
  if (g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) g_variant_get(params, "(b)", &sleeping);
  if (!sleeping) resumed(*w->app);
}

void onLogindAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  static_cast<Watch*>(data)->logind = true;
}

void onLogindVanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<Watch*>(data)->logind = false;
}

// Both subscriptions carry w as their data and the first needs the bus, so they go before the bus
// reference and the record.
void release(Watch* w) {
  if (w->sleepSignal) g_dbus_connection_signal_unsubscribe(w->bus, w->sleepSignal);
  if (w->nameWatch) g_bus_unwatch_name(w->nameWatch);
  if (w->bus) g_object_unref(w->bus);
  g_object_unref(w->cancel);
  delete w;
}

void onSystemBus(GObject*, GAsyncResult* result, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  w->busPending = false;
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  // The request can still succeed after the window is gone; the bus reference is then dropped here
  // and w->app stays untouched.
  if (w->windowGone) {
    if (bus) g_object_unref(bus);
    release(w);
    return;
  }
  if (!bus) return;  // no system bus: the network monitor stands in
  w->bus = bus;
  w->sleepSignal = g_dbus_connection_signal_subscribe(
      bus, kLogind, "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onPrepareForSleep, w, nullptr);
  w->nameWatch = g_bus_watch_name_on_connection(bus, kLogind, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                onLogindAppeared, onLogindVanished, w, nullptr);
}

void onWindowGone(GtkWidget*, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  // The default monitor outlives the window and is not owned here, so only the handler is removed.
  if (w->monitorHandler) g_signal_handler_disconnect(w->monitor, w->monitorHandler);
  w->monitorHandler = 0;
  w->windowGone = true;
  if (w->busPending) {
    g_cancellable_cancel(w->cancel);  // onSystemBus releases it
    return;
  }
  release(w);
}

}  // namespace

void networkChanged(App& app, bool available) {
  if (!available) return;
  reconnectNow(app);
  probeNow(app);
}

void resumed(App& app) {
  reconnectNow(app);
  afterResume(app);
}

void watchConnectivity(App& app) {
  auto* w = new Watch;
  w->app = &app;
  w->monitor = g_network_monitor_get_default();
  // The starting state is read first, so that only a later change from down to up counts as a
  // return.
  w->available = g_network_monitor_get_network_available(w->monitor) != FALSE;
  w->monitorHandler =
      g_signal_connect(w->monitor, "network-changed", G_CALLBACK(onNetworkChanged), w);
  w->cancel = g_cancellable_new();
  w->busPending = true;
  g_bus_get(G_BUS_TYPE_SYSTEM, w->cancel, onSystemBus, w);
  g_signal_connect(app.win, "destroy", G_CALLBACK(onWindowGone), w);
}

}  // namespace tw::app
