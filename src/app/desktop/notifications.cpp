// Sending desktop notifications, asking which server shows them, and the
// click tokens of a freedesktop server.
#include "app/desktop/notifications.h"

#include <glib.h>

#include <optional>
#include <string>

#include "app/app.h"
#include "app/runtime/bridge.h"

namespace tw::app {
namespace {

constexpr const char* kFreedesktopName = "org.freedesktop.Notifications";

// GLib's test for its portal backend: a Flatpak sandbox, or the user asking
// for portals.
bool portalInUse() {
  if (g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS)) return true;
  const char* use = g_getenv("GTK_USE_PORTAL");
  return use && use[0] == '1';
}

// GNOME Shell (or another server of GTK's own interface) is there while
// org.gtk.Notifications has an owner.
GVariant* ownerQuestion() {
  return g_variant_new("(s)", "org.gtk.Notifications");
}

bool ownedIn(GVariant* reply) {
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// A bus that does not answer within a moment counts as no: markup escaped
// for a server that reads plain text only looks odd, the other way round a
// service's text would become markup.
constexpr int kAskMs = 2000;

bool gtkServerOwned(GDBusConnection* bus) {
  return ownedIn(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      ownerQuestion(), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kAskMs, nullptr, nullptr));
}

// What the environment decides alone, without asking the bus.
std::optional<NotificationBody> decidedByEnvironment() {
  const char* env = g_getenv("GNOTIFICATION_BACKEND");
  const std::string preferred = env ? env : "";
  // A preferred server that cannot serve falls back to the usual order.
  if (preferred == "freedesktop") return NotificationBody::Markup;
  if (portalInUse()) return NotificationBody::Plain;
  return std::nullopt;
}

// Decided on the main loop only.
std::optional<NotificationBody> decided;

// The freedesktop server sends the token of a click (version 1.2 of its
// interface, Plasma among others) right before the click itself; GLib reads
// only the click. The window takes the token when the click shows it.
void onActivationToken(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* params, gpointer data) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
  const gchar* token = nullptr;
  g_variant_get(params, "(u&s)", nullptr, &token);
  static_cast<App*>(data)->activationToken = token;
}

}  // namespace

void askNotificationServer(GApplication* gapp) {
  if (decided) return;
  if ((decided = decidedByEnvironment())) return;
  GDBusConnection* bus = gapp ? g_application_get_dbus_connection(gapp) : nullptr;
  if (!bus) return;
  g_dbus_connection_call(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      ownerQuestion(), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kAskMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        const bool owned =
            ownedIn(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
        // A notification sent meanwhile has decided already.
        if (!decided) decided = owned ? NotificationBody::Plain : NotificationBody::Markup;
      },
      nullptr);
}

NotificationBody notificationServer(GApplication* gapp) {
  if (!decided) decided = decidedByEnvironment();
  if (!decided) {
    // Only a notification sent before the answer to askNotificationServer
    // asks the bus while the main loop waits.
    GDBusConnection* bus = gapp ? g_application_get_dbus_connection(gapp) : nullptr;
    decided = bus && gtkServerOwned(bus) ? NotificationBody::Plain : NotificationBody::Markup;
  }
  return *decided;
}

void notify(App& app, const char* id, std::string_view title, std::string_view body, bool urgent,
            std::span<const NotificationButton> buttons) {
  if (!app.gapp) return;
  const NotificationBody server = notificationServer(app.gapp);
  if (server == NotificationBody::Markup && !app.tokenWatch) {
    if (GDBusConnection* bus = g_application_get_dbus_connection(app.gapp)) {
      app.tokenWatch = g_dbus_connection_signal_subscribe(
          bus, kFreedesktopName, kFreedesktopName, "ActivationToken",
          "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onActivationToken,
          &app, nullptr);
    }
  }
  GNotification* n = nullptr;
  withC(notificationText(title, server), [&](const char* t) { n = g_notification_new(t); });
  if (!body.empty()) {
    withC(notificationText(body, server, kNotificationBodyMax),
          [&](const char* b) { g_notification_set_body(n, b); });
  }
  GIcon* icon = g_themed_icon_new(g_application_get_application_id(app.gapp));
  g_notification_set_icon(n, icon);
  g_object_unref(icon);
  g_notification_set_priority(
      n, urgent ? G_NOTIFICATION_PRIORITY_HIGH : G_NOTIFICATION_PRIORITY_NORMAL);
  // A click on the notification itself shows the window: buttons are not
  // always there to click (Plasma's popup hides them after a few seconds).
  // Plasma's list of past notifications keeps no action at all.
  g_notification_set_default_action(n, "app.show");
  for (const NotificationButton& b : buttons) {
    withC(b.label, [&](const char* l) {
      if (b.target) {
        g_notification_add_button_with_target(n, l, b.action, "s", b.target);
      } else {
        g_notification_add_button(n, l, b.action);
      }
    });
  }
  g_application_send_notification(app.gapp, id, n);
  g_object_unref(n);
}

}  // namespace tw::app
