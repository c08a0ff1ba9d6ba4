#pragma once
// Desktop notifications through the application object: their texts fitted
// to the server that shows them (notification_text.h), a click on one brings
// the window back, and the activation token such a click carries reaches the
// window. Everything here runs on the GTK main loop.
#include <gio/gio.h>

#include <span>
#include <string_view>

#include "app/desktop/notification_text.h"

namespace tw::app {

struct App;

// Shows a desktop notification (replacing an earlier one with the same id),
// its texts fitted to the server and the body cut short. A click on it, or on
// its entry in the desktop's list of notifications, shows the window
// ("app.show"). Nothing happens without an application object.
struct NotificationButton {
  std::string_view label;
  const char* action;  // an action of the application, "app.<name>"
  // The action's string parameter, for an action that takes one.
  const char* target = nullptr;
};
void notify(App& app, const char* id, std::string_view title, std::string_view body,
            bool urgent = false, std::span<const NotificationButton> buttons = {});

// How the server GLib sends this application's notifications to reads their
// bodies. GLib picks its server once, at the first notification, and keeps
// it: GNOTIFICATION_BACKEND names one to prefer; else the portal in a sandbox
// (or with GTK_USE_PORTAL=1), GNOME Shell's org.gtk.Notifications while that
// name has an owner, otherwise the freedesktop server. This decides the same
// way at the same moment (called right before the first notification goes
// out, asking the bus as GLib does), and keeps the answer.
NotificationBody notificationServer(GApplication* gapp);

}  // namespace tw::app
