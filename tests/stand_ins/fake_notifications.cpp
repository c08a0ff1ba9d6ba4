// A stand-in for the desktop's notification service on the session bus named
// by DBUS_SESSION_BUS_ADDRESS: by default the freedesktop one
// (org.freedesktop.Notifications, as Plasma, mako or dunst offer it); with
// --gtk GNOME Shell's (org.gtk.Notifications, which GLib prefers whenever it
// is there). Appends one line per notification to the file given as the last
// argument:
//   <app name or id>\t<summary>\t<body>
// and one line to the same file name with ".actions" appended:
//   <notification id>\t<summary>\t<action key>=<label>;<action key>=<label>…
// where a notification with a default action (a click on the notification
// itself) begins with "default=;", as the freedesktop interface has it. It
// prints "ready" on standard output once it owns the name.
//
// The method InvokeAction(id, key, token) of the interface
// example.tidewhistle.Test on the same object plays the user's click on a
// notification's button (key: the button's action) or on the notification
// ("default"), as the real service does: the freedesktop one emits
// ActivationToken with the token (unless it is empty), then ActionInvoked; the
// GTK one calls the application itself over D-Bus, as GNOME Shell does:
// org.freedesktop.Application.ActivateAction for an "app." action, Activate
// for a notification without a default action, the token in the platform
// data as "activation-token".
#include <gio/gio.h>

#include <cstdio>
#include <map>
#include <string>

#include "stand_in.h"

namespace {

// The click of the tests, beside either interface.
const char* const kTestXML = R"(
  <interface name="example.tidewhistle.Test">
    <method name="InvokeAction">
      <arg type="u" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
    </method>
  </interface>
)";

const char* const kFreedesktopXML = R"(
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
)";

const char* const kGtkXML = R"(
  <interface name="org.gtk.Notifications">
    <method name="AddNotification">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/>
    </method>
    <method name="RemoveNotification">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
    </method>
  </interface>
)";

std::string logPath;
guint32 nextID = 1;

void record(guint32 id, const char* app, const char* summary, const char* body,
            const std::string& actions) {
  if (FILE* f = std::fopen((logPath + ".actions").c_str(), "a")) {
    std::fprintf(f, "%u\t%s\t%s\n", id, summary, actions.c_str());
    std::fclose(f);
  }
  if (FILE* f = std::fopen(logPath.c_str(), "a")) {
    std::fprintf(f, "%s\t%s\t%s\n", app, summary, body);
    std::fclose(f);
  }
}

// --- org.freedesktop.Notifications ------------------------------------------

void onFreedesktopCall(GDBusConnection* bus, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                       gpointer) {
  const std::string m = method;
  if (m == "Notify") {
    const gchar *appName = nullptr, *summary = nullptr, *body = nullptr;
    g_variant_get_child(params, 0, "&s", &appName);
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    const guint32 id = nextID++;
    std::string actions;
    GVariant* list = g_variant_get_child_value(params, 5);
    const gsize n = g_variant_n_children(list);
    for (gsize i = 0; i + 1 < n; i += 2) {
      const gchar *key = nullptr, *label = nullptr;
      g_variant_get_child(list, i, "&s", &key);
      g_variant_get_child(list, i + 1, "&s", &label);
      actions.append(key).append("=").append(label).append(";");
    }
    g_variant_unref(list);
    record(id, appName, summary, body, actions);
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", id));
  } else if (m == "InvokeAction") {
    guint32 id = 0;
    const gchar *key = nullptr, *token = nullptr;
    g_variant_get(params, "(u&s&s)", &id, &key, &token);
    if (*token) {
      g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications",
                                    "org.freedesktop.Notifications", "ActivationToken",
                                    g_variant_new("(us)", id, token), nullptr);
    }
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, key), nullptr);
    g_dbus_method_invocation_return_value(call, nullptr);
  } else if (m == "CloseNotification") {
    g_dbus_method_invocation_return_value(call, nullptr);
  } else if (m == "GetCapabilities") {
    const gchar* caps[] = {"body", "actions", "body-markup", nullptr};
    g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
  } else {
    g_dbus_method_invocation_return_value(call,
                                          g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
  }
}

// --- org.gtk.Notifications ----------------------------------------------------

// What a click needs of a notification: whose it is and what it does.
struct GtkNote {
  std::string app, defaultAction;
  GVariant* defaultTarget = nullptr;               // owned
  std::map<std::string, GVariant*> buttonTargets;  // by the button's action; owned
};
std::map<guint32, GtkNote> gtkNotes;

std::string objectPath(const std::string& appID) {
  std::string path = "/" + appID;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

void onGtkCall(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* call, gpointer) {
  const std::string m = method;
  if (m == "AddNotification") {
    const gchar *app = nullptr, *nid = nullptr;
    GVariant* n = nullptr;
    g_variant_get(params, "(&s&s@a{sv})", &app, &nid, &n);
    const gchar *title = "", *body = "", *defaultAction = nullptr;
    g_variant_lookup(n, "title", "&s", &title);
    g_variant_lookup(n, "body", "&s", &body);
    GtkNote note{app, "", nullptr, {}};
    std::string actions;
    if (g_variant_lookup(n, "default-action", "&s", &defaultAction)) {
      note.defaultAction = defaultAction;
      note.defaultTarget = g_variant_lookup_value(n, "default-action-target", nullptr);
      actions = "default=;";
    }
    if (GVariant* buttons = g_variant_lookup_value(n, "buttons", G_VARIANT_TYPE("aa{sv}"))) {
      for (gsize i = 0; i < g_variant_n_children(buttons); ++i) {
        GVariant* b = g_variant_get_child_value(buttons, i);
        const gchar *label = "", *action = "";
        g_variant_lookup(b, "label", "&s", &label);
        g_variant_lookup(b, "action", "&s", &action);
        if (GVariant* target = g_variant_lookup_value(b, "target", nullptr)) {
          note.buttonTargets[action] = target;
        }
        actions.append(action).append("=").append(label).append(";");
        g_variant_unref(b);
      }
      g_variant_unref(buttons);
    }
    const guint32 id = nextID++;
    gtkNotes[id] = note;
    record(id, app, title, body, actions);
    g_variant_unref(n);
    g_dbus_method_invocation_return_value(call, nullptr);
  } else if (m == "InvokeAction") {
    guint32 id = 0;
    const gchar *key = nullptr, *token = nullptr;
    g_variant_get(params, "(u&s&s)", &id, &key, &token);
    auto it = gtkNotes.find(id);
    if (it == gtkNotes.end()) {
      g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no notification %u", id);
      return;
    }
    const GtkNote& note = it->second;
    GVariantBuilder platform;
    g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
    if (*token) {
      g_variant_builder_add(&platform, "{sv}", "activation-token", g_variant_new_string(token));
    }
    const std::string action = std::string(key) == "default" ? note.defaultAction : key;
    GVariant* args = nullptr;
    const char* appMethod = "Activate";
    if (action.rfind("app.", 0) == 0) {
      appMethod = "ActivateAction";
      GVariantBuilder target;
      g_variant_builder_init(&target, G_VARIANT_TYPE("av"));
      if (std::string(key) == "default" && note.defaultTarget) {
        g_variant_builder_add(&target, "v", note.defaultTarget);
      } else if (auto b = note.buttonTargets.find(key); b != note.buttonTargets.end()) {
        g_variant_builder_add(&target, "v", b->second);
      }
      args = g_variant_new("(sava{sv})", action.c_str() + 4, &target, &platform);
    } else {
      args = g_variant_new("(a{sv})", &platform);
    }
    g_dbus_connection_call(bus, note.app.c_str(), objectPath(note.app).c_str(),
                           "org.freedesktop.Application", appMethod, args, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_dbus_method_invocation_return_value(call, nullptr);
  } else {
    g_dbus_method_invocation_return_value(call, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool gtk = argc == 3 && std::string(argv[1]) == "--gtk";
  if (argc != 2 && !gtk) {
    std::fprintf(stderr, "usage: %s [--gtk] LOGFILE\n", argv[0]);
    return 2;
  }
  logPath = argv[argc - 1];
  GDBusConnection* bus = tw::standin::sessionBus();
  if (!bus) return 1;
  const std::string xml =
      std::string("<node>") + (gtk ? kGtkXML : kFreedesktopXML) + kTestXML + "</node>";
  static const GDBusInterfaceVTable fdoTable = {onFreedesktopCall, nullptr, nullptr, {}};
  static const GDBusInterfaceVTable gtkTable = {onGtkCall, nullptr, nullptr, {}};
  return tw::standin::serve(bus, gtk ? "org.gtk.Notifications" : "org.freedesktop.Notifications",
                            gtk ? "/org/gtk/Notifications" : "/org/freedesktop/Notifications",
                            xml.c_str(), gtk ? &gtkTable : &fdoTable);
}
