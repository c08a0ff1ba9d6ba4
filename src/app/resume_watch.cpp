#include "app/resume_watch.h"

#include <utility>

namespace tw::app {

ResumeWatch::ResumeWatch(std::function<void()> resumed) : resumed_(std::move(resumed)) {
  cancel_ = g_cancellable_new();
  // Asynchronous: the main loop never waits for the bus.
  g_bus_get(G_BUS_TYPE_SYSTEM, cancel_, onBus, this);
}

ResumeWatch::~ResumeWatch() {
  // A bus still being looked up answers into the cancelled call, not here.
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  if (bus_) {
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

void ResumeWatch::onBus(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    // Cancelled (this watch is gone: data must not be touched) or no bus.
    g_clear_error(&error);
    return;
  }
  // GLib ends the program when a bus it holds goes away; a restart of the
  // system bus must not close the window.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  auto* self = static_cast<ResumeWatch*>(data);
  self->bus_ = bus;
  self->subscription_ = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
      "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, self, nullptr);
}

void ResumeWatch::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean sleeping = TRUE;
  g_variant_get(parameters, "(b)", &sleeping);
  auto* self = static_cast<ResumeWatch*>(data);
  if (!sleeping && self->resumed_) self->resumed_();
}

}  // namespace tw::app
