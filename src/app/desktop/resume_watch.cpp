// The one subscription to logind's PrepareForSleep on the system bus, and
// its listeners.
#include "app/desktop/resume_watch.h"

#include <utility>
#include <vector>

#include "app/app.h"
#include "app/runtime/widget_timer.h"

namespace tw::app {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";

}  // namespace

ResumeWatch::ResumeWatch() {
  cancel_ = g_cancellable_new();
  // The process's shared connection, which GLib's network monitor may hold
  // too (take turns its exit-on-close off). Asynchronous: the main loop never
  // waits for the bus.
  g_bus_get(G_BUS_TYPE_SYSTEM, cancel_, onSharedBus, this);
}

ResumeWatch::~ResumeWatch() {
  // A bus still being looked up answers into the cancelled call, not here.
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  if (retake_ != 0) g_source_remove(retake_);
  drop();
}

unsigned ResumeWatch::Listen(std::function<void()> resumed) {
  const unsigned id = nextID_++;
  listeners_.emplace(id, std::move(resumed));
  return id;
}

void ResumeWatch::Forget(unsigned id) {
  listeners_.erase(id);
}

void ResumeWatch::take(GDBusConnection* bus) {
  // GLib raises SIGTERM when a bus connection from g_bus_get goes away, and
  // an update restarts the system bus: that must not end the program.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  if (g_dbus_connection_is_closed(bus)) {
    // Gone before it reached us: its "closed" has been told already.
    g_object_unref(bus);
    retakeLater();
    return;
  }
  bus_ = bus;
  retakes_ = 0;
  closedHandler_ = g_signal_connect(bus, "closed", G_CALLBACK(onClosed), this);
  subscription_ = g_dbus_connection_signal_subscribe(
      bus, kLogind, "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
  nameWatch_ = g_bus_watch_name_on_connection(bus, kLogind, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              onLogindAppeared, onLogindVanished, this, nullptr);
}

void ResumeWatch::drop() {
  logind_ = false;
  if (!bus_) return;
  g_signal_handler_disconnect(bus_, closedHandler_);
  g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  g_bus_unwatch_name(nameWatch_);
  g_clear_object(&bus_);
  closedHandler_ = 0;
  subscription_ = 0;
  nameWatch_ = 0;
}

void ResumeWatch::retakeLater() {
  if (retake_ != 0) return;
  retake_ = g_timeout_add_seconds(static_cast<guint>(backoffSeconds(retakes_++)), onRetake, this);
}

void ResumeWatch::onSharedBus(GObject*, GAsyncResult* result, gpointer data) {
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  // Without it, cancelled (this watch is gone: data must not be touched) or
  // no system bus at all: nothing tells of a resume then.
  if (bus) static_cast<ResumeWatch*>(data)->take(bus);
}

void ResumeWatch::onOwnBus(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
  const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_clear_error(&error);
  if (cancelled) return;  // this watch is gone
  auto* self = static_cast<ResumeWatch*>(data);
  if (bus) {
    self->take(bus);
  } else {
    self->retakeLater();  // not back yet
  }
}

void ResumeWatch::onClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
  auto* self = static_cast<ResumeWatch*>(data);
  self->drop();
  self->retakeLater();
}

gboolean ResumeWatch::onRetake(gpointer data) {
  auto* self = static_cast<ResumeWatch*>(data);
  self->retake_ = 0;
  // A connection of its own: the shared one stays the closed one for as
  // long as anything else still holds it.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!address) {
    self->retakeLater();
    return G_SOURCE_REMOVE;
  }
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, self->cancel_, onOwnBus, self);
  g_free(address);
  return G_SOURCE_REMOVE;
}

void ResumeWatch::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean sleeping = TRUE;
  g_variant_get(parameters, "(b)", &sleeping);
  if (sleeping) return;
  auto* self = static_cast<ResumeWatch*>(data);
  // A listener may forget itself or another one while it runs.
  std::vector<unsigned> ids;
  for (const auto& [id, listener] : self->listeners_) ids.push_back(id);
  for (unsigned id : ids) {
    auto it = self->listeners_.find(id);
    if (it == self->listeners_.end()) continue;
    auto resumed = it->second;
    resumed();
  }
}

void ResumeWatch::onLogindAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  static_cast<ResumeWatch*>(data)->logind_ = true;
}

void ResumeWatch::onLogindVanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<ResumeWatch*>(data)->logind_ = false;
}

ResumeWatch& resumeWatch(App& app) {
  if (!app.resume) app.resume = std::make_shared<ResumeWatch>();
  return *app.resume;
}

}  // namespace tw::app
