// A stand-in for the desktop portal (org.freedesktop.portal.Desktop) on the
// session bus named by DBUS_SESSION_BUS_ADDRESS, offering GlobalShortcuts
// with the Request/Response round trip as the real portals do:
//   tw_fake_portal [--version N] [--refuse] [--binds-on-create] [--registry]
//                  [--needs-app-id] [--answers-2] [--bind-per-session] [--malformed]
//                  LOGFILE
// --version sets the interface's version property (default 1);
// --refuse answers CreateSession with response 1 (the user said no);
// --binds-on-create binds what CreateSession's "shortcuts" option names, and
//   BindShortcuts binds nothing but opens the desktop's settings (logged);
//   as Plasma 5.27, it files the shortcuts of a caller without an app id
//   under the session's token, and leaves a shortcut without its trigger
//   while another entry holds that trigger;
// --registry offers org.freedesktop.host.portal.Registry (without it the
//   portal is older than the registry: Register is an unknown method);
// --needs-app-id (implies --registry) answers CreateSession and
//   BindShortcuts with response 2 for a caller without a registered app id;
// --answers-2 answers BindShortcuts with response 2 although it bound the
//   shortcut, carrying it in the results, after a ShortcutsChanged;
// --bind-per-session holds a shortcut only for the session that bound it:
//   a new session lists nothing and its key fires nothing until it calls
//   BindShortcuts, which shows no dialog for a shortcut the desktop holds
//   for the app id already;
// --malformed sends a Response of the wrong type on every Request before
//   the real one.
// The desktop remembers bound shortcuts per app id ("" for a caller without
// one, or its session's token with --binds-on-create) in LOGFILE.bound,
// across restarts. Appends one line per event to
// LOGFILE:
//   register <app id>
//   session <session path> with=<ids of the shortcuts option, comma-separated>
//   refused <session path>
//   list <session path>
//   bind <id> <description> <preferred_trigger> parent=<parent window>
//   dialog                     (BindShortcuts asked the user)
//   settings opened
//   configure <session path>
//   pressed <id> <fired|unbound>
// and prints "ready" on standard output once it owns the name.
//
// The interface example.tidewhistle.Test on the portal's object plays the
// desktop: Activate(s id) is a press of the shortcut's key, which emits
// Activated for the last session if the desktop holds that shortcut for the
// session's app id; Change(s trigger) emits ShortcutsChanged with the clip
// shortcut on that trigger; Emit(s signal, v body) emits the GlobalShortcuts
// signal with that body as it is (of any type).
#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "stand_in.h"

namespace {

const char* const kShortcutsXML = R"xml(
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <method name="ConfigureShortcuts">
      <arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
    </method>
    <signal name="Activated">
      <arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
    </signal>
    <signal name="ShortcutsChanged"><arg type="o"/><arg type="a(sa{sv})"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="example.tidewhistle.Test">
    <method name="Activate"><arg type="s" direction="in"/></method>
    <method name="Change"><arg type="s" direction="in"/></method>
    <method name="Emit"><arg type="s" direction="in"/><arg type="v" direction="in"/></method>
  </interface>)xml";

const char* const kRegistryXML = R"xml(
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/></method>
    <property name="version" type="u" access="read"/>
  </interface>)xml";

constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kTrigger = "Ctrl+Alt+C";

std::string logPath;
guint32 version = 1;
bool refuse = false, bindsOnCreate = false, registry = false, needsAppID = false, answers2 = false,
     malformed = false, perSession = false;

// What the desktop holds: per app id, shortcut id -> trigger ("" while the
// shortcut has none).
std::map<std::string, std::map<std::string, std::string>> bound;
// App ids by caller, and the callers that made a GlobalShortcuts call.
std::map<std::string, std::string> appIDs;
std::set<std::string> calledBefore;
// The last session made, and the app id (or token) its shortcuts are filed
// under.
std::string session, sessionApp;
// With --bind-per-session, what the last session bound.
std::map<std::string, std::string> sessionBound;

void logLine(const std::string& line) {
  if (FILE* f = std::fopen(logPath.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

std::string storePath() {
  return logPath + ".bound";
}

void loadStore() {
  std::ifstream in(storePath());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string app, id, trigger;
    std::getline(fields, app, '\t');
    std::getline(fields, id, '\t');
    std::getline(fields, trigger);
    if (!id.empty()) bound[app][id] = trigger;
  }
}

void saveStore() {
  std::ofstream out(storePath(), std::ios::trunc);
  for (const auto& [app, shortcuts] : bound) {
    for (const auto& [id, trigger] : shortcuts) out << app << '\t' << id << '\t' << trigger << '\n';
  }
}

// The caller's part of request and session paths.
std::string senderPart(const gchar* sender) {
  std::string s = sender + 1;  // without ':'
  for (char& c : s) {
    if (c == '.') c = '_';
  }
  return s;
}

std::string option(GVariant* options, const char* key) {
  const gchar* v = nullptr;
  return g_variant_lookup(options, key, "&s", &v) ? v : "";
}

std::string requestPath(const gchar* sender, const std::string& token) {
  return std::string(kPath) + "/request/" + senderPart(sender) + "/" + token;
}

// Answers the call with the Request's path, then the Request's Response.
void respond(GDBusConnection* bus, GDBusMethodInvocation* call, const gchar* sender,
             const std::string& token, guint32 code, GVariant* results) {
  const std::string request = requestPath(sender, token);
  g_dbus_method_invocation_return_value(call, g_variant_new("(o)", request.c_str()));
  if (malformed) {
    g_dbus_connection_emit_signal(bus, sender, request.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(s)", "wrong"), nullptr);
  }
  g_dbus_connection_emit_signal(bus, sender, request.c_str(), "org.freedesktop.portal.Request",
                                "Response", g_variant_new("(u@a{sv})", code, results), nullptr);
}

GVariant* shortcutList(const std::map<std::string, std::string>& shortcuts) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (const auto& [id, trigger] : shortcuts) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string("Clip erstellen"));
    g_variant_builder_add(&props, "{sv}", "trigger_description",
                          g_variant_new_string(trigger.c_str()));
    g_variant_builder_add(&list, "(s@a{sv})", id.c_str(), g_variant_builder_end(&props));
  }
  return g_variant_builder_end(&list);
}

GVariant* results(const char* key = nullptr, GVariant* value = nullptr) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  if (key) g_variant_builder_add(&b, "{sv}", key, value);
  return g_variant_builder_end(&b);
}

std::string appOf(const gchar* sender) {
  auto it = appIDs.find(sender);
  return it == appIDs.end() ? std::string() : it->second;
}

bool withoutAppID(const gchar* sender) {
  return needsAppID && appOf(sender).empty();
}

// The ids of a(sa{sv}), comma-separated.
std::string idsOf(GVariant* shortcuts) {
  std::string ids;
  for (gsize i = 0; shortcuts && i < g_variant_n_children(shortcuts); ++i) {
    const gchar* id = nullptr;
    g_variant_get_child(shortcuts, i, "(&s@a{sv})", &id, nullptr);
    ids += (ids.empty() ? "" : ",") + std::string(id);
  }
  return ids;
}

void emitChanged(GDBusConnection* bus, const std::map<std::string, std::string>& shortcuts) {
  g_dbus_connection_emit_signal(
      bus, nullptr, kPath, kInterface, "ShortcutsChanged",
      g_variant_new("(o@a(sa{sv}))", session.c_str(), shortcutList(shortcuts)), nullptr);
}

// Whether an entry other than the session's holds this trigger.
bool heldByAnother(const std::string& trigger) {
  for (const auto& [owner, shortcuts] : bound) {
    if (owner == sessionApp) continue;
    for (const auto& [id, held] : shortcuts) {
      if (held == trigger) return true;
    }
  }
  return false;
}

void createSession(GDBusConnection* bus, const gchar* sender, GVariant* params,
                   GDBusMethodInvocation* call) {
  GVariant* options = g_variant_get_child_value(params, 0);
  const std::string token = option(options, "handle_token");
  const std::string sessionToken = option(options, "session_handle_token");
  const std::string path =
      std::string(kPath) + "/session/" + senderPart(sender) + "/" + sessionToken;
  GVariant* named = g_variant_lookup_value(options, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_unref(options);
  if (refuse || withoutAppID(sender)) {
    logLine("refused " + path);
    if (named) g_variant_unref(named);
    return respond(bus, call, sender, token, refuse ? 1 : 2, results());
  }
  session = path;
  sessionApp = bindsOnCreate && appOf(sender).empty() ? sessionToken : appOf(sender);
  sessionBound.clear();
  logLine("session " + session + " with=" + idsOf(named));
  if (bindsOnCreate && named) {
    for (gsize i = 0; i < g_variant_n_children(named); ++i) {
      const gchar* id = nullptr;
      g_variant_get_child(named, i, "(&s@a{sv})", &id, nullptr);
      bound[sessionApp].emplace(id, heldByAnother(kTrigger) ? "" : kTrigger);
    }
    saveStore();
  }
  if (named) g_variant_unref(named);
  respond(bus, call, sender, token, 0,
          results("session_handle", g_variant_new_string(session.c_str())));
}

void bindShortcuts(GDBusConnection* bus, const gchar* sender, GVariant* params,
                   GDBusMethodInvocation* call) {
  GVariant *shortcuts = nullptr, *options = nullptr;
  const gchar* parent = nullptr;
  g_variant_get(params, "(&o@a(sa{sv})&s@a{sv})", nullptr, &shortcuts, &parent, &options);
  const std::string token = option(options, "handle_token");
  g_variant_unref(options);
  bool asks = false;
  for (gsize i = 0; i < g_variant_n_children(shortcuts); ++i) {
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    g_variant_get_child(shortcuts, i, "(&s@a{sv})", &id, &props);
    logLine(std::string("bind ") + id + " " + option(props, "description") + " " +
            option(props, "preferred_trigger") + " parent=" + parent);
    if (!bindsOnCreate && !withoutAppID(sender)) {
      asks = asks || !bound[sessionApp].count(id);
      bound[sessionApp].emplace(id, kTrigger);
      sessionBound[id] = bound[sessionApp][id];
    }
    g_variant_unref(props);
  }
  g_variant_unref(shortcuts);
  if (asks) logLine("dialog");
  saveStore();
  if (bindsOnCreate) {
    logLine("settings opened");
    return respond(bus, call, sender, token, 0, results());
  }
  if (withoutAppID(sender)) return respond(bus, call, sender, token, 2, results());
  const auto& held = perSession ? sessionBound : bound[sessionApp];
  if (answers2) {
    emitChanged(bus, held);
    return respond(bus, call, sender, token, 2, results("shortcuts", shortcutList(held)));
  }
  respond(bus, call, sender, token, 0, results("shortcuts", shortcutList(held)));
}

void listShortcuts(GDBusConnection* bus, const gchar* sender, GVariant* params,
                   GDBusMethodInvocation* call) {
  const gchar* path = nullptr;
  GVariant* options = nullptr;
  g_variant_get(params, "(&o@a{sv})", &path, &options);
  logLine(std::string("list ") + path);
  const std::string token = option(options, "handle_token");
  g_variant_unref(options);
  respond(bus, call, sender, token, 0,
          results("shortcuts", shortcutList(perSession ? sessionBound : bound[sessionApp])));
}

void registerApp(const gchar* sender, GVariant* params, GDBusMethodInvocation* call) {
  const gchar* id = nullptr;
  g_variant_get(params, "(&s@a{sv})", &id, nullptr);
  // As the real registry: only before the caller's first portal call.
  if (calledBefore.count(sender)) {
    g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                          "Connection already associated with an app id");
    return;
  }
  logLine(std::string("register ") + id);
  appIDs[sender] = id;
  g_dbus_method_invocation_return_value(call, nullptr);
}

void press(GDBusConnection* bus, const std::string& id) {
  const auto& shortcuts = perSession ? sessionBound : bound[sessionApp];
  const auto it = shortcuts.find(id);
  const bool held = it != shortcuts.end() && !it->second.empty();
  logLine("pressed " + id + (held ? " fired" : " unbound"));
  if (!held || session.empty()) return;
  g_dbus_connection_emit_signal(
      bus, nullptr, kPath, kInterface, "Activated",
      g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), guint64{0}, results()), nullptr);
}

void onCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar* interface,
            const gchar* method, GVariant* params, GDBusMethodInvocation* call, gpointer) {
  const std::string m = method;
  if (std::string(interface) == "org.freedesktop.host.portal.Registry") {
    return registerApp(sender, params, call);
  }
  if (std::string(interface) == kInterface) calledBefore.insert(sender);
  if (m == "CreateSession") return createSession(bus, sender, params, call);
  if (m == "BindShortcuts") return bindShortcuts(bus, sender, params, call);
  if (m == "ListShortcuts") return listShortcuts(bus, sender, params, call);
  if (m == "ConfigureShortcuts") {
    const gchar* handle = nullptr;
    g_variant_get(params, "(&o&s@a{sv})", &handle, nullptr, nullptr);
    logLine(std::string("configure ") + handle);
  } else if (m == "Activate") {
    const gchar* id = nullptr;
    g_variant_get(params, "(&s)", &id);
    press(bus, id);
  } else if (m == "Change") {
    const gchar* trigger = nullptr;
    g_variant_get(params, "(&s)", &trigger);
    bound[sessionApp]["clip"] = trigger;
    sessionBound["clip"] = trigger;
    saveStore();
    emitChanged(bus, perSession ? sessionBound : bound[sessionApp]);
  } else if (m == "Emit") {
    const gchar* signal = nullptr;
    GVariant* body = nullptr;
    g_variant_get(params, "(&sv)", &signal, &body);
    // A body that is not a tuple is sent as a one-element tuple.
    GVariant* args =
        g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) ? body : g_variant_new_tuple(&body, 1);
    g_dbus_connection_emit_signal(bus, nullptr, kPath, kInterface, signal, args, nullptr);
    g_variant_unref(body);
  }
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GError**, gpointer) {
  return g_variant_new_uint32(version);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--version" && i + 2 < argc) {
      version = static_cast<guint32>(std::stoul(argv[++i]));
    } else if (a == "--refuse") {
      refuse = true;
    } else if (a == "--binds-on-create") {
      bindsOnCreate = true;
    } else if (a == "--registry") {
      registry = true;
    } else if (a == "--needs-app-id") {
      registry = needsAppID = true;
    } else if (a == "--answers-2") {
      answers2 = true;
    } else if (a == "--bind-per-session") {
      perSession = true;
    } else if (a == "--malformed") {
      malformed = true;
    }
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s [options] LOGFILE\n", argv[0]);
    return 2;
  }
  logPath = argv[argc - 1];
  loadStore();
  GDBusConnection* bus = tw::standin::sessionBus();
  if (!bus) return 1;
  const std::string xml =
      std::string("<node>") + kShortcutsXML + (registry ? kRegistryXML : "") + "</node>";
  static const GDBusInterfaceVTable table = {onCall, onProperty, nullptr, {}};
  return tw::standin::serve(bus, "org.freedesktop.portal.Desktop", kPath, xml.c_str(), &table);
}
