// A stand-in for the desktop portal (org.freedesktop.portal.Desktop) on the
// session bus named by DBUS_SESSION_BUS_ADDRESS, offering GlobalShortcuts
// with the Request/Response round trip as the real portal does:
//   tw_fake_portal [--version N] [--refuse] LOGFILE
// --version sets the interface's version property (default 1); --refuse
// answers CreateSession with response 1 (the user said no). Appends one line
// per call to LOGFILE:
//   session <session path>     (refused <session path> with --refuse)
//   bind <id> <description> <preferred_trigger> parent=<parent window>
//   configure <session path>
// and prints "ready" on standard output once it owns the name.
//
// The interface example.tidewhistle.Test on the portal's object plays the
// desktop: Activate(s id) emits Activated for the last session,
// Change(s trigger) emits ShortcutsChanged with the clip shortcut on that
// trigger.
#include <gio/gio.h>

#include <cstdio>
#include <string>

#include "stand_in.h"

namespace {

// Plays the GlobalShortcuts portal: calls are logged, answered with a request path and completed
// by a Response signal on that path. onCall dispatches by method name; createSession and
// bindShortcuts read their options and finish through respond, while the remaining branches share
// one empty reply. CreateSession stores the session path that Activate and Change later put into
// their signals, so it has to come before them. The literal needs its xml delimiter because the
// signature a(sa{sv}) followed by a quote would end a plain raw string.
const char* const kXML = R"xml(<node>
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
  </interface>
</node>)xml";

constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";

std::string logPath;
guint32 version = 1;
bool refuse = false;
// Empty until the first CreateSession, and an empty string is not a valid object path for the
// signals. A later CreateSession replaces it, and a refused one sets it too.
std::string session;  // the last session made

void logLine(const std::string& line) {
  // Opened and closed for each line, so the text has left this process's buffer before the caller
  // goes on to reply.
  if (FILE* f = std::fopen(logPath.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// The caller's part of request and session paths.
std::string senderPart(const gchar* sender) {
  std::string s = sender + 1;  // without ':'
  for (char& c : s) {
    // Object path elements may not contain dots, so the sender ":1.42" becomes "1_42".
    if (c == '.') c = '_';
  }
  return s;
}

// Gives "" both for a missing key and for a value that is not a string. The result is a copy, so
// it outlives the dictionary it was read from.
std::string option(GVariant* options, const char* key) {
  const gchar* v = nullptr;
  return g_variant_lookup(options, key, "&s", &v) ? v : "";
}

// Answers the call with the Request's path, then the Request's Response.
void respond(GDBusConnection* bus, GDBusMethodInvocation* call, const gchar* sender,
             const std::string& token, guint32 code, GVariant* results) {
  // The caller chose the token and knows its own bus name, so it can work out this path and
  // subscribe before it calls. Sender ":1.42" with token "t7" gives
  // /org/freedesktop/portal/desktop/request/1_42/t7.
  const std::string request = std::string(kPath) + "/request/" + senderPart(sender) + "/" + token;
  g_dbus_method_invocation_return_value(call, g_variant_new("(o)", request.c_str()));
  // Sent to the caller alone and after the reply; D-Bus keeps the order of messages between two
  // peers. The @ in the format takes the finished dictionary as it is, and the signal takes over
  // its floating reference.
  g_dbus_connection_emit_signal(bus, sender, request.c_str(), "org.freedesktop.portal.Request",
                                "Response", g_variant_new("(u@a{sv})", code, results), nullptr);
}

// Builds the shortcut list shared by the BindShortcuts response and the ShortcutsChanged signal.
// It holds the single id "clip" whatever was bound, and returns a floating value that the
// enclosing variant takes over.
GVariant* shortcutsOn(const std::string& trigger) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string("Clip erstellen"));
  g_variant_builder_add(&props, "{sv}", "trigger_description",
                        g_variant_new_string(trigger.c_str()));
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&list, "(s@a{sv})", "clip", g_variant_builder_end(&props));
  return g_variant_builder_end(&list);
}

void createSession(GDBusConnection* bus, const gchar* sender, GVariant* params,
                   GDBusMethodInvocation* call) {
  GVariant* options = g_variant_get_child_value(params, 0);
  const std::string token = option(options, "handle_token");
  session = std::string(kPath) + "/session/" + senderPart(sender) + "/" +
            option(options, "session_handle_token");
  // Token and session path are already copied into strings, so the options can be released here.
  g_variant_unref(options);
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  logLine((refuse ? "refused " : "session ") + session);
  // A refusal carries response code 1 and an empty dictionary, so the client gets no session
  // handle.
  if (!refuse) {
    g_variant_builder_add(&results, "{sv}", "session_handle",
                          g_variant_new_string(session.c_str()));
  }
  respond(bus, call, sender, token, refuse ? 1 : 0, g_variant_builder_end(&results));
}

void bindShortcuts(GDBusConnection* bus, const gchar* sender, GVariant* params,
                   GDBusMethodInvocation* call) {
  GVariant *shortcuts = nullptr, *options = nullptr;
  const gchar* parent = nullptr;
  // Values read with & point into params and are not freed; the two read with @ are new
  // references, released at the end. The session handle is skipped by passing null.
  g_variant_get(params, "(&o@a(sa{sv})&s@a{sv})", nullptr, &shortcuts, &parent, &options);
  for (gsize i = 0; i < g_variant_n_children(shortcuts); ++i) {
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    g_variant_get_child(shortcuts, i, "(&s@a{sv})", &id, &props);
    logLine(std::string("bind ") + id + " " + option(props, "description") + " " +
            option(props, "preferred_trigger") + " parent=" + parent);
    g_variant_unref(props);
  }
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  // The answer names this trigger whatever the client preferred, so a test can tell the assigned
  // trigger from the requested one.
  g_variant_builder_add(&results, "{sv}", "shortcuts", shortcutsOn("Ctrl+Alt+C"));
  respond(bus, call, sender, option(options, "handle_token"), 0, g_variant_builder_end(&results));
  g_variant_unref(shortcuts);
  g_variant_unref(options);
}

void onCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
            const gchar* method, GVariant* params, GDBusMethodInvocation* call, gpointer) {
  const std::string m = method;
  // These two reply through respond, so they return here; falling through would answer the same
  // invocation twice.
  if (m == "CreateSession") return createSession(bus, sender, params, call);
  if (m == "BindShortcuts") return bindShortcuts(bus, sender, params, call);
  if (m == "ConfigureShortcuts") {
    const gchar* handle = nullptr;
    g_variant_get(params, "(&o&s@a{sv})", &handle, nullptr, nullptr);
    logLine(std::string("configure ") + handle);
  } else if (m == "Activate") {
    const gchar* id = nullptr;
    g_variant_get(params, "(&s)", &id);
    // Broadcast with timestamp 0 and no options. The t in the format reads 64 bits from the
    // variable arguments, hence guint64{0} and not a plain 0.
    g_dbus_connection_emit_signal(
        bus, nullptr, kPath, kInterface, "Activated",
        g_variant_new("(ost@a{sv})", session.c_str(), id, guint64{0},
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        nullptr);
  } else if (m == "Change") {
    const gchar* trigger = nullptr;
    g_variant_get(params, "(&s)", &trigger);
    g_dbus_connection_emit_signal(
        bus, nullptr, kPath, kInterface, "ShortcutsChanged",
        g_variant_new("(o@a(sa{sv}))", session.c_str(), shortcutsOn(trigger)), nullptr);
  }
  // ConfigureShortcuts, Activate and Change have no return values; their log line or signal goes
  // out before this reply.
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GError**, gpointer) {
  // Needs no look at the property name, because version is the only property in the XML.
  return g_variant_new_uint32(version);
}

}  // namespace

int main(int argc, char** argv) {
  // Stops before the last argument, which is taken as the log file and not as an option.
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    // Needs a number and a log file after it. With "--version 2 log", argc is 4 and i is 1, so 1 +
    // 2 < 4 holds; the 2 is consumed and the loop ends at the log file.
    if (a == "--version" && i + 2 < argc) {
      version = static_cast<guint32>(std::stoul(argv[++i]));
    } else if (a == "--refuse") {
      refuse = true;
    }
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s [--version N] [--refuse] LOGFILE\n", argv[0]);
    return 2;
  }
  logPath = argv[argc - 1];
  GDBusConnection* bus = tw::standin::sessionBus();
  if (!bus) return 1;
  static const GDBusInterfaceVTable table = {onCall, onProperty, nullptr, {}};
  return tw::standin::serve(bus, "org.freedesktop.portal.Desktop", kPath, kXML, &table);
}
