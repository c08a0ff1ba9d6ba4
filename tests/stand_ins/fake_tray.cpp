// A stand-in for a tray host's org.kde.StatusNotifierWatcher on the session
// bus named by DBUS_SESSION_BUS_ADDRESS, which also drives the registered
// item the way a host does. Appends one line per event to the file given as
// its argument:
//   registered <service>      an item registered itself (its bus name)
//   unregistered <service>    that name left the bus
//   signal <member> <args>    a signal of the item or its menu
// and prints "ready" on standard output once it owns the watcher's name.
//
// The interface example.tidewhistle.Test on /StatusNotifierWatcher lets a
// test act as the host, on the item registered last:
//   Property(s name) -> v     reads an org.kde.StatusNotifierItem property
//   Layout() -> s             the menu from GetLayout: the entries' labels
//                             joined by "|", a separator as "---", a check
//                             entry followed by "[x]" or "[ ]"
//   Click(s label)            sends Event(id, "clicked") to that entry
//   Activate()                a left click on the item
//   Flood(s method, s list, u n) -> (st)
//                             calls the menu's GetGroupProperties, GetLayout,
//                             EventGroup or AboutToShowGroup with a list of n
//                             "ids" (the menu's own, again and again, and
//                             unknown ones), n property "names" or n
//                             "events", as a hostile program may (the call's
//                             other list, if any, short); returns the outcome
//                             ("reply" or "error: <D-Bus error name>") and
//                             the size of the reply in bytes
// Each answers once the item has answered; an error of the item is returned.
#include <gio/gio.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "stand_in.h"

namespace {

const char* const kXML = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  </interface>
  <interface name="example.tidewhistle.Test">
    <method name="Property"><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="Layout"><arg type="s" direction="out"/></method>
    <method name="Click"><arg type="s" direction="in"/></method>
    <method name="Activate"/>
    <method name="Flood">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="out"/><arg type="t" direction="out"/>
    </method>
  </interface>
</node>)xml";

constexpr const char* kPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

GDBusConnection* bus = nullptr;
std::string logPath;
std::vector<std::string> items;  // registered bus names, in order
guint signalWatch = 0;

void logLine(const std::string& line) {
  if (FILE* f = std::fopen(logPath.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

using Reply = std::function<void(GVariant* reply, GError* error)>;

// An asynchronous call to the current item; `done` gets the reply or the error.
void callItem(const char* path, const char* iface, const char* method, GVariant* args, Reply done) {
  g_dbus_connection_call(
      bus, items.empty() ? "org.invalid.none" : items.back().c_str(), path, iface, method, args,
      nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* d = static_cast<Reply*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        (*d)(reply, error);
        if (reply) g_variant_unref(reply);
        if (error) g_error_free(error);
        delete d;
      },
      new Reply(std::move(done)));
}

// Reads the item's property `name`; `done` gets its value (or the error).
void itemProperty(const char* name, std::function<void(GVariant*, GError*)> done) {
  callItem("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", kItemInterface, name),
           [done = std::move(done)](GVariant* reply, GError* error) {
             GVariant* value = nullptr;
             if (reply) g_variant_get(reply, "(v)", &value);
             done(value, error);
             if (value) g_variant_unref(value);
           });
}

// The menu's layout, as the host reads it: first the Menu property for the path.
void menuLayout(std::function<void(const std::string& menu, GVariant*, GError*)> done) {
  itemProperty("Menu", [done = std::move(done)](GVariant* menu, GError* error) {
    if (!menu) return done("", nullptr, error);
    std::string path = g_variant_get_string(menu, nullptr);
    const gchar* allProperties[] = {nullptr};
    callItem(path.c_str(), "com.canonical.dbusmenu", "GetLayout",
             g_variant_new("(ii^as)", 0, -1, allProperties),
             [done, path](GVariant* reply, GError* error) { done(path, reply, error); });
  });
}

std::string entryText(GVariant* props) {
  const gchar *type = nullptr, *label = nullptr, *toggle = nullptr;
  if (g_variant_lookup(props, "type", "&s", &type) && std::string(type) == "separator") {
    return "---";
  }
  std::string text = g_variant_lookup(props, "label", "&s", &label) ? label : "";
  gint32 state = 0;
  if (g_variant_lookup(props, "toggle-type", "&s", &toggle)) {
    g_variant_lookup(props, "toggle-state", "i", &state);
    text += state == 1 ? "[x]" : "[ ]";
  }
  return text;
}

// Calls fn(id, text) for each entry of a GetLayout reply.
void eachEntry(GVariant* reply, const std::function<void(gint32, const std::string&)>& fn) {
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", nullptr, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
    fn(id, entryText(props));
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
}

void fail(GDBusMethodInvocation* call, GError* error) {
  if (error) {
    g_dbus_method_invocation_return_gerror(call, error);
  } else {
    g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "no answer");
  }
}

void click(GDBusMethodInvocation* call, const std::string& label) {
  menuLayout([call, label](const std::string& menu, GVariant* reply, GError* error) {
    if (!reply) return fail(call, error);
    gint32 target = -1;
    eachEntry(reply, [&](gint32 id, const std::string& text) {
      if (text == label || text.rfind(label + "[", 0) == 0) target = id;
    });
    if (target < 0) {
      return g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                   "no entry %s", label.c_str());
    }
    callItem(menu.c_str(), "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", target, "clicked", g_variant_new_string(""), 0U),
             [call](GVariant* r, GError* e) {
               if (!r) return fail(call, e);
               g_dbus_method_invocation_return_value(call, nullptr);
             });
  });
}

// The arguments of a menu call whose list `list` ("ids", "names" or
// "events") has n entries; its other list, if any, names one id or none.
GVariant* floodArgs(const std::string& method, const std::string& list, guint32 n) {
  std::vector<gint32> ids{3};
  if (list == "ids") {
    ids.resize(n);
    for (guint32 i = 0; i < n; ++i) ids[i] = i % 2 ? static_cast<gint32>(i % 6) : 1000 + i;
  }
  GVariant* idList =
      g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.data(), ids.size(), sizeof(gint32));
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  for (guint32 i = 0; list == "names" && i < n; ++i) g_variant_builder_add(&names, "s", "label");
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  for (guint32 i = 0; list == "events" && i < n; ++i) {
    g_variant_builder_add(&events, "(isvu)", i % 2 ? 2 : 1000 + static_cast<gint32>(i), "hovered",
                          g_variant_new_int32(0), 0U);
  }
  GVariant* args = nullptr;
  if (method == "GetLayout") {
    args = g_variant_new("(iias)", 0, -1, &names);
  } else if (method == "GetGroupProperties") {
    args = g_variant_new("(@aias)", idList, &names);
    idList = nullptr;
  } else if (method == "EventGroup") {
    args = g_variant_new("(a(isvu))", &events);
  } else {
    args = g_variant_new("(@ai)", idList);
    idList = nullptr;
  }
  if (idList) g_variant_unref(g_variant_ref_sink(idList));
  g_variant_builder_clear(&names);
  g_variant_builder_clear(&events);
  return args;
}

void flood(GDBusMethodInvocation* call, const std::string& method, const std::string& list,
           guint32 n) {
  callItem("/MenuBar", "com.canonical.dbusmenu", method.c_str(), floodArgs(method, list, n),
           [call](GVariant* reply, GError* error) {
             std::string outcome = "reply";
             if (!reply) {
               gchar* name = error ? g_dbus_error_get_remote_error(error) : nullptr;
               outcome = std::string("error: ") + (name ? name : error ? error->message : "none");
               g_free(name);
             }
             const guint64 size = reply ? g_variant_get_size(reply) : 0;
             g_dbus_method_invocation_return_value(call,
                                                   g_variant_new("(st)", outcome.c_str(), size));
           });
}

void onTestCall(const std::string& m, GVariant* params, GDBusMethodInvocation* call) {
  if (m == "Property") {
    const gchar* name = nullptr;
    g_variant_get(params, "(&s)", &name);
    itemProperty(name, [call](GVariant* value, GError* error) {
      if (!value) return fail(call, error);
      g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
    });
  } else if (m == "Layout") {
    menuLayout([call](const std::string&, GVariant* reply, GError* error) {
      if (!reply) return fail(call, error);
      std::string text;
      eachEntry(reply, [&](gint32, const std::string& entry) {
        text += (text.empty() ? "" : "|") + entry;
      });
      g_dbus_method_invocation_return_value(call, g_variant_new("(s)", text.c_str()));
    });
  } else if (m == "Click") {
    const gchar* label = nullptr;
    g_variant_get(params, "(&s)", &label);
    click(call, label);
  } else if (m == "Flood") {
    const gchar *method = nullptr, *list = nullptr;
    guint32 n = 0;
    g_variant_get(params, "(&s&su)", &method, &list, &n);
    flood(call, method, list, n);
  } else {
    callItem("/StatusNotifierItem", kItemInterface, "Activate", g_variant_new("(ii)", 0, 0),
             [call](GVariant* r, GError* e) {
               if (!r) return fail(call, e);
               g_dbus_method_invocation_return_value(call, nullptr);
             });
  }
}

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
              GVariant* params, gpointer) {
  gchar* args = g_variant_print(params, FALSE);
  logLine(std::string("signal ") + member + " " + args);
  g_free(args);
}

void itemGone(const std::string& name) {
  logLine("unregistered " + name);
  std::erase(items, name);
  g_dbus_connection_emit_signal(bus, nullptr, kPath, "org.kde.StatusNotifierWatcher",
                                "StatusNotifierItemUnregistered",
                                g_variant_new("(s)", name.c_str()), nullptr);
}

void registerItem(const gchar* sender, const std::string& service) {
  // A path alone names an object of the caller, as some items register.
  const std::string name = service.empty() || service[0] == '/' ? sender : service;
  items.push_back(name);
  logLine("registered " + name);
  if (signalWatch) g_dbus_connection_signal_unsubscribe(bus, signalWatch);
  signalWatch =
      g_dbus_connection_signal_subscribe(bus, name.c_str(), nullptr, nullptr, nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, onSignal, nullptr, nullptr);
  g_bus_watch_name_on_connection(
      bus, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar* gone, gpointer) { itemGone(gone); }, nullptr, nullptr);
  g_dbus_connection_emit_signal(bus, nullptr, kPath, "org.kde.StatusNotifierWatcher",
                                "StatusNotifierItemRegistered", g_variant_new("(s)", name.c_str()),
                                nullptr);
}

void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar* iface,
            const gchar* method, GVariant* params, GDBusMethodInvocation* call, gpointer) {
  const std::string m = method;
  if (std::string(iface) == "example.tidewhistle.Test") return onTestCall(m, params, call);
  if (m == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    registerItem(sender, service);
  }
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                     GError**, gpointer) {
  const std::string p = name;
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& item : items) g_variant_builder_add(&b, "s", item.c_str());
  return g_variant_builder_end(&b);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LOGFILE\n", argv[0]);
    return 2;
  }
  logPath = argv[1];
  bus = tw::standin::sessionBus();
  if (!bus) return 1;
  static const GDBusInterfaceVTable table = {onCall, onProperty, nullptr, {}};
  return tw::standin::serve(bus, "org.kde.StatusNotifierWatcher", kPath, kXML, &table);
}
