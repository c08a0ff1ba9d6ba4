// Sending desktop notifications, asking which server shows them, and the
// click tokens of a freedesktop server.
#include "app/desktop/notifications.h"

#include <glib.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/desktop/background_mode.h"
#include "app/runtime/gtk_text.h"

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

// The ids the freedesktop server gave this program's notifications. GLib
// sends them and keeps their ids to itself; the server's click tokens come
// as broadcasts, for every program's notifications. A filter on the
// connection (on GDBus's own thread) pairs GLib's Notify calls with their
// replies. Only the latest ones matter: a click comes on a notification that
// is still shown.
struct OwnNotifications {
  std::mutex mu;
  std::deque<guint32> calls;  // serials of Notify calls not yet answered
  std::deque<guint32> ids;
  static constexpr std::size_t kKept = 32;

  static void keep(std::deque<guint32>& list, guint32 value) {
    list.push_back(value);
    if (list.size() > kKept) list.pop_front();
  }
  bool has(guint32 id) {
    std::lock_guard lock(mu);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
};

OwnNotifications& ownNotifications() {
  static auto* own = new OwnNotifications;  // filters may run until the process ends
  return *own;
}

GDBusMessage* watchNotifyCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                               gpointer) {
  OwnNotifications& own = ownNotifications();
  const GDBusMessageType type = g_dbus_message_get_message_type(message);
  if (!incoming && type == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
      g_strcmp0(g_dbus_message_get_interface(message), kFreedesktopName) == 0 &&
      g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0) {
    std::lock_guard lock(own.mu);
    OwnNotifications::keep(own.calls, g_dbus_message_get_serial(message));
  } else if (incoming && type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
    GVariant* body = g_dbus_message_get_body(message);
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) return message;
    std::lock_guard lock(own.mu);
    auto call =
        std::find(own.calls.begin(), own.calls.end(), g_dbus_message_get_reply_serial(message));
    if (call == own.calls.end()) return message;
    own.calls.erase(call);
    guint32 id = 0;
    g_variant_get(body, "(u)", &id);
    OwnNotifications::keep(own.ids, id);
  }
  return message;
}

// The freedesktop server sends the token of a click (version 1.2 of its
// interface, Plasma among others) right before the click itself; GLib reads
// only the click. The window takes the token when the click shows it. Tokens
// for other programs' notifications are theirs.
void onActivationToken(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* params, gpointer data) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
  guint32 id = 0;
  const gchar* token = nullptr;
  g_variant_get(params, "(u&s)", &id, &token);
  if (ownNotifications().has(id)) offerActivationToken(static_cast<App*>(data)->activation, token);
}

// Before the first notification to a freedesktop server: its click tokens
// and the ids that tell this program's own.
void watchClickTokens(App& app) {
  GDBusConnection* bus = g_application_get_dbus_connection(app.gapp);
  if (app.activation.tokenWatch || !bus) return;
  g_dbus_connection_add_filter(bus, watchNotifyCalls, nullptr, nullptr);
  app.activation.tokenWatch = g_dbus_connection_signal_subscribe(
      bus, kFreedesktopName, kFreedesktopName, "ActivationToken", "/org/freedesktop/Notifications",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onActivationToken, &app, nullptr);
}

}  // namespace

NotificationBody notificationServer(GApplication* gapp) {
  if (!decided) decided = decidedByEnvironment();
  if (!decided) {
    // GLib picks its server when the first notification is sent, and asks
    // the bus there and then while the main loop waits; so does this, right
    // before, so that a server that came or went since start counts as GLib
    // counts it.
    GDBusConnection* bus = gapp ? g_application_get_dbus_connection(gapp) : nullptr;
    decided = bus && gtkServerOwned(bus) ? NotificationBody::Plain : NotificationBody::Markup;
  }
  return *decided;
}

void notify(App& app, const char* id, std::string_view title, std::string_view body, bool urgent,
            std::span<const NotificationButton> buttons) {
  if (!app.gapp) return;
  const NotificationBody server = notificationServer(app.gapp);
  if (server == NotificationBody::Markup) watchClickTokens(app);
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
