// A stand-in for the desktop's notification service (org.freedesktop.Notifications)
// on the session bus named by DBUS_SESSION_BUS_ADDRESS. Appends one line per
// Notify call to the file given as the only argument:
//   <app name>\t<summary>\t<body>
// and one line to the same file name with ".actions" appended:
//   <notification id>\t<summary>\t<action key>=<label>;<action key>=<label>…
// and prints "ready" on standard output once it owns the name. The method
// InvokeAction(id, key) of the interface example.tidewhistle.Test on the same
// object plays the user's click on a notification's button: it emits
// ActionInvoked as the real service does.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// Serves two D-Bus interfaces on one object and turns each Notify call into text lines a test can
// read back. main registers both interfaces from this XML, takes the service name and runs the
// main loop; GDBus then checks incoming calls against the XML and hands them to onCall. The
// handler picks its branch by method name alone, which works because no name occurs in both
// interfaces. It runs from the main loop, after logPath is set, so the globals need no lock.
const char* const kIntrospection = R"(
<node>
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
  <interface name="example.tidewhistle.Test">
    <method name="InvokeAction">
      <arg type="u" direction="in"/><arg type="s" direction="in"/>
    </method>
  </interface>
</node>)";

std::string logPath;
// Starts at 1 because 0 is not a valid notification id.
guint32 nextID = 1;

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* call, gpointer) {
  const std::string m = method;
  if (m == "Notify") {
    const gchar *appName = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    // Formats with & hand out pointers into params, so these strings are not freed and last only
    // as long as params.
    g_variant_get_child(params, 0, "&s", &appName);
    g_variant_get_child(params, 1, "u", &replaces);
    g_variant_get_child(params, 2, "&s", &icon);
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    const guint32 id = nextID++;
    std::string actions;
    GVariant* list = g_variant_get_child_value(params, 5);
    const gsize n = g_variant_n_children(list);
    // Keys and labels alternate in one flat list: default, Open, mute, Quiet becomes
    // "default=Open;mute=Quiet;". A last key without a label is left out. With an empty list i + 1
    // < n is false at once, where n - 1 would wrap around.
    for (gsize i = 0; i + 1 < n; i += 2) {
      const gchar *key = nullptr, *label = nullptr;
      g_variant_get_child(list, i, "&s", &key);
      g_variant_get_child(list, i + 1, "&s", &label);
      actions.append(key).append("=").append(label).append(";");
    }
    g_variant_unref(list);
    // Written and closed before the main log, so a reader that sees the notification there finds
    // its actions line in place. The reply with the id follows both.
    if (FILE* f = std::fopen((logPath + ".actions").c_str(), "a")) {
      std::fprintf(f, "%u\t%s\t%s\n", id, summary, actions.c_str());
      std::fclose(f);
    }
    if (FILE* f = std::fopen(logPath.c_str(), "a")) {
      std::fprintf(f, "%s\t%s\t%s\n", appName, summary, body);
      std::fclose(f);
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", id));
  } else if (m == "InvokeAction") {
    guint32 id = 0;
    const gchar* key = nullptr;
    g_variant_get(params, "(u&s)", &id, &key);
    // No destination, so every subscriber on the bus gets the signal. It goes out before the reply
    // because replying gives up the invocation that the connection is taken from.
    g_dbus_connection_emit_signal(g_dbus_method_invocation_get_connection(call), nullptr,
                                  "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, key), nullptr);
    g_dbus_method_invocation_return_value(call, nullptr);
  } else if (m == "CloseNotification") {
    g_dbus_method_invocation_return_value(call, nullptr);
  } else if (m == "GetCapabilities") {
    const gchar* caps[] = {"body", "actions", nullptr};
    g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
  } else {
    g_dbus_method_invocation_return_value(call,
                                          g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LOGFILE\n", argv[0]);
    return 2;
  }
  logPath = argv[1];
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
  // Registered before the name is requested, so a client that sees the name finds both interfaces.
  // The bound 2 must match the number of interfaces in the XML.
  for (int i = 0; i < 2; ++i) {
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[i],
                                      &vtable, nullptr, nullptr, nullptr);
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        // Standard output is fully buffered on a pipe; without the flush a waiting parent would
        // not see the line.
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer l) {
        // Also reached when another process already holds the name; the loop then ends and the
        // program exits with 1.
        g_main_loop_quit(static_cast<GMainLoop*>(l));
      },
      loop, nullptr);
  g_main_loop_run(loop);
  return 1;
}
