// The GlobalShortcuts portal client: the session, the clip shortcut bound in
// it, its activations and the trigger the desktop reports.
#include "app/desktop/shortcut_portal.h"

#include <gtk/gtk.h>

#include <string_view>
#include <utility>

#include "app/app.h"

// After the program's own headers: Xlib's macros (None, Status, Bool) would
// otherwise rename their names.
#include <gdk/gdkx.h>

namespace tw::app {

struct ShortcutPortal {
  App& app;
  GDBusConnection* bus = nullptr;
  ClipShortcut shown;
  std::string session;  // the session's object path, once made
  guint responseWatch = 0, activatedWatch = 0, changedWatch = 0;
  // What the Response of the request under way does; one request at a time.
  std::function<void(ShortcutPortal&, guint32 code, GVariant* results)> onResponse;
  std::function<void()> listener;
  unsigned tokens = 0;
  bool asked = false;  // bindClipShortcut ran
  // Tells late answers and signals whether the client still exists.
  std::shared_ptr<ShortcutPortal*> alive = std::make_shared<ShortcutPortal*>(this);

  explicit ShortcutPortal(App& a) : app(a) {}
  ~ShortcutPortal();
  ShortcutPortal(const ShortcutPortal&) = delete;
  ShortcutPortal& operator=(const ShortcutPortal&) = delete;
};

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kClipID = "clip";
// A portal that does not answer a call within this counts as none. The
// Response that follows a call comes when the user has chosen, without a
// bound: nothing waits for it.
constexpr int kCallMs = 10000;

using Responded = std::function<void(ShortcutPortal&, guint32 code, GVariant* results)>;
using PortalRef = std::weak_ptr<ShortcutPortal*>;

ShortcutPortal* portalOf(gpointer data) {
  auto held = static_cast<PortalRef*>(data)->lock();
  return held ? *held : nullptr;
}

void dropRef(gpointer data) {
  delete static_cast<PortalRef*>(data);
}

void changed(ShortcutPortal& p) {
  if (p.listener) p.listener();
}

void giveUp(ShortcutPortal& p, std::string_view step, std::string_view why) {
  g_message("No clip key through the desktop portal (%.*s): %.*s", static_cast<int>(step.size()),
            step.data(), static_cast<int>(why.size()), why.data());
  if (p.responseWatch) {
    g_dbus_connection_signal_unsubscribe(p.bus, std::exchange(p.responseWatch, 0));
  }
}

// The path of the Request a call with this handle_token answers on.
std::string requestPath(const ShortcutPortal& p, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(p.bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

std::string newToken(ShortcutPortal& p) {
  return "tidewhistle" + std::to_string(++p.tokens);
}

void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* params, gpointer data) {
  ShortcutPortal* p = portalOf(data);
  if (!p || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  guint32 code = 0;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &code, &results);
  g_dbus_connection_signal_unsubscribe(p->bus, std::exchange(p->responseWatch, 0));
  auto then = std::move(p->onResponse);
  if (then) then(*p, code, results);
  g_variant_unref(results);
}

// Listens for the Response on path, replacing any earlier wait.
void awaitResponse(ShortcutPortal& p, const std::string& path) {
  if (p.responseWatch) g_dbus_connection_signal_unsubscribe(p.bus, p.responseWatch);
  p.responseWatch = g_dbus_connection_signal_subscribe(
      p.bus, kPortal, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, onResponse, new PortalRef(p.alive), dropRef);
}

// A call whose outcome comes as the Response of the Request named by the
// handle_token it carries. The wait for it begins before the call, so the
// answer cannot pass it; a portal that names another Request (older ones)
// is waited for there instead.
void request(ShortcutPortal& p, const char* method, GVariant* args, const std::string& token,
             Responded then) {
  const std::string path = requestPath(p, token);
  p.onResponse = std::move(then);
  awaitResponse(p, path);
  struct Call {
    PortalRef portal;
    std::string path, method;
  };
  g_dbus_connection_call(
      p.bus, kPortal, kPortalPath, kShortcuts, method, args, G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        auto held = call->portal.lock();
        ShortcutPortal* p = held ? *held : nullptr;
        if (p && !reply) giveUp(*p, call->method, error ? error->message : "");
        if (p && reply) {
          const gchar* handle = nullptr;
          g_variant_get(reply, "(&o)", &handle);
          if (call->path != handle) awaitResponse(*p, handle);
        }
        if (reply) g_variant_unref(reply);
        if (error) g_error_free(error);
      },
      new Call{p.alive, path, method});
}

// The trigger the desktop reports for the clip shortcut, from a(sa{sv}).
std::string triggerOf(GVariant* shortcuts) {
  std::string trigger;
  if (!shortcuts || !g_variant_is_of_type(shortcuts, G_VARIANT_TYPE("a(sa{sv})"))) return trigger;
  for (gsize i = 0; i < g_variant_n_children(shortcuts); ++i) {
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    g_variant_get_child(shortcuts, i, "(&s@a{sv})", &id, &props);
    const gchar* description = nullptr;
    if (std::string_view(id) == kClipID &&
        g_variant_lookup(props, "trigger_description", "&s", &description)) {
      trigger = description;
    }
    g_variant_unref(props);
  }
  return trigger;
}

void onShortcutSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* signal, GVariant* params, gpointer data) {
  ShortcutPortal* p = portalOf(data);
  if (!p || g_variant_n_children(params) < 2) return;
  const gchar* session = nullptr;
  g_variant_get_child(params, 0, "&o", &session);
  if (p->session != session) return;
  if (std::string_view(signal) == "Activated") {
    const gchar* id = nullptr;
    g_variant_get_child(params, 1, "&s", &id);
    // The same action as a desktop's own shortcut or the tray's entry.
    if (std::string_view(id) == kClipID && p->app.gapp) {
      g_action_group_activate_action(G_ACTION_GROUP(p->app.gapp), kClipID, nullptr);
    }
  } else {
    GVariant* shortcuts = g_variant_get_child_value(params, 1);
    p->shown.trigger = triggerOf(shortcuts);
    g_variant_unref(shortcuts);
    changed(*p);
  }
}

guint watchSignal(ShortcutPortal& p, const char* signal) {
  return g_dbus_connection_signal_subscribe(p.bus, kPortal, kShortcuts, signal, kPortalPath,
                                            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onShortcutSignal,
                                            new PortalRef(p.alive), dropRef);
}

// The window the portal's dialog belongs to, where that is cheap to name:
// the window's X11 id while it is shown; otherwise none.
std::string parentWindow(const App& app) {
  if (!app.win || !gtk_widget_get_mapped(app.win)) return {};
  GdkWindow* w = gtk_widget_get_window(app.win);
#ifdef GDK_WINDOWING_X11
  if (w && GDK_IS_X11_WINDOW(w)) {
    char id[32];
    g_snprintf(id, sizeof id, "x11:%lx", static_cast<unsigned long>(gdk_x11_window_get_xid(w)));
    return id;
  }
#endif
  return {};
}

GVariant* tokenOptions(const std::string& token) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  return g_variant_builder_end(&b);
}

void bindShortcut(ShortcutPortal& p) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string("Clip erstellen"));
  g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string("CTRL+ALT+C"));
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&list, "(s@a{sv})", kClipID, g_variant_builder_end(&props));
  const std::string token = newToken(p);
  GVariant* args = g_variant_new("(oa(sa{sv})s@a{sv})", p.session.c_str(), &list,
                                 parentWindow(p.app).c_str(), tokenOptions(token));
  request(p, "BindShortcuts", args, token, [](ShortcutPortal& p, guint32 code, GVariant* results) {
    if (code != 0) return giveUp(p, "BindShortcuts", "answered " + std::to_string(code));
    GVariant* shortcuts = g_variant_lookup_value(results, "shortcuts", nullptr);
    p.shown.bound = true;
    p.shown.trigger = triggerOf(shortcuts);
    if (shortcuts) g_variant_unref(shortcuts);
    changed(p);
  });
}

// The session handle comes as a string (the documented type) or, from some
// portals, as an object path.
std::string sessionOf(GVariant* results) {
  GVariant* v = g_variant_lookup_value(results, "session_handle", nullptr);
  if (!v) return {};
  std::string handle;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    handle = g_variant_get_string(v, nullptr);
  }
  g_variant_unref(v);
  return g_variant_is_object_path(handle.c_str()) ? handle : std::string();
}

void createSession(ShortcutPortal& p) {
  const std::string token = newToken(p);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&b, "{sv}", "session_handle_token",
                        g_variant_new_string(("tidewhistle_session" + token).c_str()));
  request(p, "CreateSession", g_variant_new("(a{sv})", &b), token,
          [](ShortcutPortal& p, guint32 code, GVariant* results) {
            if (code != 0) return giveUp(p, "CreateSession", "answered " + std::to_string(code));
            p.session = sessionOf(results);
            if (p.session.empty()) return giveUp(p, "CreateSession", "no session");
            p.activatedWatch = watchSignal(p, "Activated");
            p.changedWatch = watchSignal(p, "ShortcutsChanged");
            bindShortcut(p);
          });
}

void onVersion(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PortalRef> ref(static_cast<PortalRef*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  auto held = ref->lock();
  ShortcutPortal* p = held ? *held : nullptr;
  if (p && reply) {
    GVariant* v = nullptr;
    g_variant_get(reply, "(v)", &v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) p->shown.version = g_variant_get_uint32(v);
    g_variant_unref(v);
    if (p->shown.version > 0) {
      createSession(*p);
    } else {
      giveUp(*p, "version", "none");
    }
  } else if (p) {
    giveUp(*p, "version", error ? error->message : "");
  }
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
}

// The interface's version property: without it, there is no such portal.
gboolean askVersion(gpointer data) {
  if (ShortcutPortal* p = portalOf(data)) {
    g_dbus_connection_call(p->bus, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kShortcuts, "version"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, onVersion,
                           new PortalRef(p->alive));
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

ShortcutPortal::~ShortcutPortal() {
  if (!bus) return;
  for (guint watch : {responseWatch, activatedWatch, changedWatch}) {
    if (watch) g_dbus_connection_signal_unsubscribe(bus, watch);
  }
  g_object_unref(bus);
}

void ShortcutPortalDeleter::operator()(ShortcutPortal* portal) const {
  delete portal;
}

void bindClipShortcut(App& app) {
  if (!app.shortcutPortal) app.shortcutPortal.reset(new ShortcutPortal(app));
  ShortcutPortal& p = *app.shortcutPortal;
  if (p.asked) return;
  p.asked = true;
  GDBusConnection* bus = app.gapp ? g_application_get_dbus_connection(app.gapp) : nullptr;
  if (!bus) return;
  p.bus = G_DBUS_CONNECTION(g_object_ref(bus));
  // Once the shell has been drawn: the question may start the portal's
  // service, which should not compete with the window's first frame.
  g_idle_add_full(G_PRIORITY_LOW, askVersion, new PortalRef(p.alive), dropRef);
}

const ClipShortcut& clipShortcut(const App& app) {
  static const ClipShortcut none;
  return app.shortcutPortal ? app.shortcutPortal->shown : none;
}

void onClipShortcutChange(App& app, std::function<void()> changed) {
  if (!app.shortcutPortal) app.shortcutPortal.reset(new ShortcutPortal(app));
  app.shortcutPortal->listener = std::move(changed);
}

void configureClipShortcut(App& app) {
  ShortcutPortal* p = app.shortcutPortal.get();
  if (!p || !p->shown.bound || p->shown.version < 2) return;
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
  g_dbus_connection_call(
      p->bus, kPortal, kPortalPath, kShortcuts, "ConfigureShortcuts",
      g_variant_new("(osa{sv})", p->session.c_str(), parentWindow(app).c_str(), &none), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) g_variant_unref(reply);
        if (error) {
          g_message("The desktop did not open its shortcut settings: %s", error->message);
          g_error_free(error);
        }
      },
      nullptr);
}

}  // namespace tw::app
