// The GlobalShortcuts portal client: the app id at the portal, the session,
// the clip shortcut in it, its activations and the trigger the desktop
// reports, across restarts of the portal.
#include "app/desktop/shortcut_portal.h"

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "app/app.h"
#include "app/desktop/application.h"
#include "app/save_settings.h"

// After the program's own headers: Xlib's macros (None, Status, Bool) would
// otherwise rename their names.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace tw::app {

using Responded = std::function<void(ShortcutPortal&, guint32 code, GVariant* results)>;

struct ShortcutPortal {
  App& app;
  GDBusConnection* bus = nullptr;
  ClipShortcut shown;
  std::string session;  // the session's object path, once made
  guint nameWatch = 0, activatedWatch = 0, changedWatch = 0;
  gulong focusHandler = 0;
  // The Requests under way, by path: each one's Response subscription and
  // what its answer does.
  struct Pending {
    guint watch = 0;
    Responded then;
  };
  std::map<std::string, Pending> requests;
  unsigned tokens = 0;
  // Bumped whenever the portal appears or goes: answers and timers of an
  // earlier portal find it changed and do nothing.
  unsigned generation = 0;
  // The time-outs of the version question in a row (a portal slow at login).
  int versionTimeouts = 0;
  // The desktop has answered what this session holds; before that, a bind
  // could ask for a key the desktop has already.
  bool listed = false;
  // This session asked the desktop to bind the key on its own once already.
  bool boundUnasked = false;
  bool started = false;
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
constexpr const char* kRegistry = "org.freedesktop.host.portal.Registry";
constexpr const char* kClipID = "clip";
// The session's token, the same in every session of every run: Plasma 5.27
// files the shortcuts of a program whose app id the portal does not know
// (a portal without the registry, as Debian 12's) under this token, and a
// session under another name would find its key held by the old entry and
// stay without one. It is the name the first session of each run had before.
constexpr const char* kSessionToken = "tidewhistle_sessiontidewhistle1";
// A portal that does not answer a call within this counts as none. The
// Response that follows a call comes when the user has chosen, without a
// bound: nothing waits for it.
constexpr int kCallMs = 10000;
// A version question that timed out is asked again after this many seconds
// times the time-outs so far, up to kVersionTries times.
constexpr unsigned kVersionRetrySeconds = 5;
constexpr int kVersionTries = 4;

using PortalRef = std::weak_ptr<ShortcutPortal*>;

// A reference that also knows the portal's generation it was made in.
struct GenRef {
  PortalRef portal;
  unsigned generation;
  ShortcutPortal* get() const {
    auto held = portal.lock();
    ShortcutPortal* p = held ? *held : nullptr;
    return p && p->generation == generation ? p : nullptr;
  }
};

ShortcutPortal* portalOf(gpointer data) {
  auto held = static_cast<PortalRef*>(data)->lock();
  return held ? *held : nullptr;
}

void dropRef(gpointer data) {
  delete static_cast<PortalRef*>(data);
}

void changed(ShortcutPortal& p) {
  if (p.app.triggers.changed) p.app.triggers.changed();
}

void giveUp(std::string_view step, std::string_view why) {
  g_message("No clip key through the desktop portal (%.*s): %.*s", static_cast<int>(step.size()),
            step.data(), static_cast<int>(why.size()), why.data());
}

// One line for a signal or answer of the wrong shape, which is then ignored.
void ignoreMalformed(std::string_view what, GVariant* value) {
  g_message("Ignored a malformed %.*s from the desktop portal (type %s)",
            static_cast<int>(what.size()), what.data(),
            value ? g_variant_get_type_string(value) : "none");
}

void dropRequests(ShortcutPortal& p) {
  for (auto& [path, pending] : p.requests) {
    if (pending.watch) g_dbus_connection_signal_unsubscribe(p.bus, pending.watch);
  }
  p.requests.clear();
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

void onResponse(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                GVariant* params, gpointer data) {
  ShortcutPortal* p = portalOf(data);
  if (!p) return;
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) {
    return ignoreMalformed("Response", params);
  }
  auto it = p->requests.find(path);
  if (it == p->requests.end()) return;
  g_dbus_connection_signal_unsubscribe(p->bus, it->second.watch);
  Responded then = std::move(it->second.then);
  p->requests.erase(it);
  guint32 code = 0;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &code, &results);
  if (then) then(*p, code, results);
  g_variant_unref(results);
}

// Listens for the Response on path.
void awaitResponse(ShortcutPortal& p, const std::string& path, Responded then) {
  auto& pending = p.requests[path];
  if (pending.watch) g_dbus_connection_signal_unsubscribe(p.bus, pending.watch);
  pending.then = std::move(then);
  pending.watch = g_dbus_connection_signal_subscribe(
      p.bus, kPortal, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, onResponse, new PortalRef(p.alive), dropRef);
}

// A call whose outcome comes as the Response of the Request named by the
// handle_token it carries. The wait for it begins before the call, so the
// answer cannot pass it; a portal that names another Request (older ones)
// is waited for there instead. `ended` runs once the call itself has been
// answered or failed.
void request(ShortcutPortal& p, const char* method, GVariant* args, const std::string& token,
             Responded then, std::function<void()> ended = {}) {
  const std::string path = requestPath(p, token);
  awaitResponse(p, path, std::move(then));
  struct Call {
    GenRef portal;
    std::string path, method;
    std::function<void()> ended;
  };
  g_dbus_connection_call(
      p.bus, kPortal, kPortalPath, kShortcuts, method, args, G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        ShortcutPortal* p = call->portal.get();
        auto it = p ? p->requests.find(call->path)
                    : std::map<std::string, ShortcutPortal::Pending>::iterator{};
        if (p && it != p->requests.end()) {
          if (!reply) {
            giveUp(call->method, error ? error->message : "");
            g_dbus_connection_signal_unsubscribe(p->bus, it->second.watch);
            p->requests.erase(it);
          } else {
            const gchar* handle = nullptr;
            g_variant_get(reply, "(&o)", &handle);
            if (call->path != handle) {
              Responded then = std::move(it->second.then);
              g_dbus_connection_signal_unsubscribe(p->bus, it->second.watch);
              p->requests.erase(it);
              awaitResponse(*p, handle, std::move(then));
            }
          }
        }
        if (call->ended) call->ended();
        if (reply) g_variant_unref(reply);
        if (error) g_error_free(error);
      },
      new Call{{p.alive, p.generation}, path, method, std::move(ended)});
}

// Whether a(sa{sv}) holds the clip shortcut, and the trigger the desktop
// reports for it.
struct Listed {
  bool clip = false;
  std::string trigger;
};

Listed clipIn(GVariant* shortcuts) {
  Listed listed;
  for (gsize i = 0; i < g_variant_n_children(shortcuts); ++i) {
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    g_variant_get_child(shortcuts, i, "(&s@a{sv})", &id, &props);
    if (std::string_view(id) == kClipID) {
      listed.clip = true;
      const gchar* description = nullptr;
      if (g_variant_lookup(props, "trigger_description", "&s", &description)) {
        listed.trigger = description;
      }
    }
    g_variant_unref(props);
  }
  return listed;
}

// The "shortcuts" of a Response's results, if it has that entry and it has
// the right type.
std::optional<Listed> shortcutsOf(GVariant* results) {
  GVariant* v = g_variant_lookup_value(results, "shortcuts", nullptr);
  if (!v) return std::nullopt;
  std::optional<Listed> listed;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE("a(sa{sv})"))) {
    listed = clipIn(v);
  } else {
    ignoreMalformed("list of shortcuts", v);
  }
  g_variant_unref(v);
  return listed;
}

// Remembers across runs whether the desktop has held the key for the
// program (bindIfAllowed).
void rememberHeld(ShortcutPortal& p, bool held) {
  if (p.app.cfg.ClipKeyHeld == held) return;
  p.app.cfg.ClipKeyHeld = held;
  saveSettings(p.app);
}

void show(ShortcutPortal& p, const Listed& listed) {
  p.shown.bound = listed.clip;
  p.shown.trigger = listed.clip ? listed.trigger : std::string();
  if (listed.clip) rememberHeld(p, true);
  changed(p);
}

void onActivated(ShortcutPortal& p, GVariant* params) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) {
    return ignoreMalformed("Activated", params);
  }
  const gchar *session = nullptr, *id = nullptr;
  g_variant_get(params, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
  // The same action as a desktop's own shortcut or the tray's entry.
  if (p.session == session && std::string_view(id) == kClipID && p.app.gapp) {
    g_action_group_activate_action(G_ACTION_GROUP(p.app.gapp), kClipID, nullptr);
  }
}

void onChanged(ShortcutPortal& p, GVariant* params) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(oa(sa{sv}))"))) {
    return ignoreMalformed("ShortcutsChanged", params);
  }
  const gchar* session = nullptr;
  GVariant* shortcuts = nullptr;
  g_variant_get(params, "(&o@a(sa{sv}))", &session, &shortcuts);
  if (p.session == session) show(p, clipIn(shortcuts));
  g_variant_unref(shortcuts);
}

void onShortcutSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* signal, GVariant* params, gpointer data) {
  ShortcutPortal* p = portalOf(data);
  if (!p || p->session.empty()) return;
  if (std::string_view(signal) == "Activated") {
    onActivated(*p, params);
  } else {
    onChanged(*p, params);
  }
}

guint watchSignal(ShortcutPortal& p, const char* signal) {
  return g_dbus_connection_signal_subscribe(p.bus, kPortal, kShortcuts, signal, kPortalPath,
                                            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onShortcutSignal,
                                            new PortalRef(p.alive), dropRef);
}

// The window the portal's dialog belongs to, named as the portal expects:
// "x11:<id>" or, on Wayland, "wayland:<handle>" of an xdg-foreign export
// that lasts until `done` is called; "" while the window is not shown.
// `then` runs on the main loop, at once or once the export is answered.
struct Parent {
  std::string name;
  std::function<void()> done = [] {};
};

void withParent(const App& app, std::function<void(Parent)> then) {
  GdkWindow* w =
      app.win && gtk_widget_get_mapped(app.win) ? gtk_widget_get_window(app.win) : nullptr;
#ifdef GDK_WINDOWING_X11
  if (w && GDK_IS_X11_WINDOW(w)) {
    char id[32];
    g_snprintf(id, sizeof id, "x11:%lx", static_cast<unsigned long>(gdk_x11_window_get_xid(w)));
    return then({id});
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (w && GDK_IS_WAYLAND_WINDOW(w)) {
    struct Export {
      GdkWindow* window;
      std::function<void(Parent)> then;
      bool answered = false;
    };
    auto* e = new Export{GDK_WINDOW(g_object_ref(w)), std::move(then)};
    // The export is counted by GDK: each one made here is let go of with
    // its own unexport once the portal has answered the call.
    const gboolean asked = gdk_wayland_window_export_handle(
        w,
        [](GdkWindow* window, const char* handle, gpointer data) {
          auto* e = static_cast<Export*>(data);
          if (e->answered) return;
          e->answered = true;
          GdkWindow* held = GDK_WINDOW(g_object_ref(window));
          e->then({std::string("wayland:") + handle, [held] {
                     gdk_wayland_window_unexport_handle(held);
                     g_object_unref(held);
                   }});
        },
        e,
        [](gpointer data) {
          auto* e = static_cast<Export*>(data);
          // A compositor without xdg-foreign, or a window gone first: the
          // dialog comes without a parent.
          if (!e->answered) e->then({});
          g_object_unref(e->window);
          delete e;
        });
    if (!asked) {
      // GDK did not take the callback: its destroy notify never runs.
      std::function<void(Parent)> t = std::move(e->then);
      g_object_unref(e->window);
      delete e;
      t({});
    }
    return;
  }
#endif
  (void)w;
  then({});
}

GVariant* clipShortcutList() {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string("Clip erstellen"));
  g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string("CTRL+ALT+C"));
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&list, "(s@a{sv})", kClipID, g_variant_builder_end(&props));
  return g_variant_builder_end(&list);
}

GVariant* tokenOptions(const std::string& token) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  return g_variant_builder_end(&b);
}

void listShortcuts(ShortcutPortal& p);

// BindShortcuts: opens the desktop's dialog (or, on some desktops, its
// shortcut settings). A Response that carries the clip shortcut counts
// whatever its code (GNOME's portal answers 2 after the user added it); one
// that succeeds without the list is checked by listing again.
void bindShortcut(ShortcutPortal& p) {
  const std::string session = p.session;
  GenRef ref{p.alive, p.generation};
  withParent(p.app, [ref, session](Parent parent) {
    ShortcutPortal* p = ref.get();
    if (!p || p->session != session) return parent.done();
    const std::string token = newToken(*p);
    GVariant* args = g_variant_new("(o@a(sa{sv})s@a{sv})", session.c_str(), clipShortcutList(),
                                   parent.name.c_str(), tokenOptions(token));
    request(
        *p, "BindShortcuts", args, token,
        [](ShortcutPortal& p, guint32 code, GVariant* results) {
          auto listed = shortcutsOf(results);
          if (listed && listed->clip) return show(p, *listed);
          if (code == 0) return listShortcuts(p);
          giveUp("BindShortcuts", "answered " + std::to_string(code));
          // Turned down, or gone from the desktop's settings: a start
          // without the window asks no more.
          rememberHeld(p, false);
        },
        parent.done);
  });
}

// Asks the desktop to bind the key without the user having asked, once per
// session and only when the session does not hold it already: while the
// window is shown and has the focus (the desktop may show its dialog), or
// in any start once the desktop has held the key for the program before.
// Some desktops (GNOME) bind per session, and only through BindShortcuts,
// which for a program they hold the key for answers without a dialog: an
// autostarted program answers the key there too. Desktops that keep the key
// from CreateSession (Plasma) list it and are never asked.
void bindIfAllowed(ShortcutPortal& p) {
  if (p.session.empty() || !p.listed || p.shown.bound || p.boundUnasked) return;
  const bool present =
      p.app.win && gtk_widget_get_mapped(p.app.win) && gtk_window_is_active(GTK_WINDOW(p.app.win));
  if (!present && !p.app.cfg.ClipKeyHeld) return;
  p.boundUnasked = true;
  bindShortcut(p);
}

void listShortcuts(ShortcutPortal& p) {
  const std::string token = newToken(p);
  request(p, "ListShortcuts", g_variant_new("(o@a{sv})", p.session.c_str(), tokenOptions(token)),
          token, [](ShortcutPortal& p, guint32 code, GVariant* results) {
            if (code != 0) giveUp("ListShortcuts", "answered " + std::to_string(code));
            p.listed = true;
            show(p, shortcutsOf(results).value_or(Listed{}));
            bindIfAllowed(p);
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

// The session names the clip shortcut from the start: some desktops bind
// only what CreateSession names, and open their settings for BindShortcuts.
void createSession(ShortcutPortal& p) {
  const std::string token = newToken(p);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&b, "{sv}", "session_handle_token", g_variant_new_string(kSessionToken));
  g_variant_builder_add(&b, "{sv}", "shortcuts", clipShortcutList());
  request(p, "CreateSession", g_variant_new("(a{sv})", &b), token,
          [](ShortcutPortal& p, guint32 code, GVariant* results) {
            if (code != 0) return giveUp("CreateSession", "answered " + std::to_string(code));
            p.session = sessionOf(results);
            if (p.session.empty()) return giveUp("CreateSession", "no session");
            p.shown.session = true;
            p.listed = p.boundUnasked = false;
            changed(p);
            listShortcuts(p);
          });
}

void askVersion(ShortcutPortal& p);

gboolean askVersionAgain(gpointer data) {
  if (ShortcutPortal* p = static_cast<GenRef*>(data)->get()) askVersion(*p);
  return G_SOURCE_REMOVE;
}

void onVersion(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<GenRef> ref(static_cast<GenRef*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  ShortcutPortal* p = ref->get();
  if (p && reply) {
    GVariant* v = nullptr;
    g_variant_get(reply, "(v)", &v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
      p->shown.version = g_variant_get_uint32(v);
    } else {
      ignoreMalformed("version", v);
    }
    g_variant_unref(v);
    if (p->shown.version > 0) {
      createSession(*p);
    } else {
      giveUp("version", "none");
    }
  } else if (p && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) &&
             ++p->versionTimeouts < kVersionTries) {
    // A portal busy at login: asked again a little later.
    g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kVersionRetrySeconds * p->versionTimeouts,
                               askVersionAgain, new GenRef(*ref),
                               [](gpointer d) { delete static_cast<GenRef*>(d); });
  } else if (p) {
    giveUp("version", error ? error->message : "");
  }
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
}

// The interface's version property: without it, there is no such portal.
void askVersion(ShortcutPortal& p) {
  g_dbus_connection_call(p.bus, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kShortcuts, "version"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, onVersion,
                         new GenRef{p.alive, p.generation});
}

// In a sandbox the portal knows the program from the sandbox itself.
bool sandboxed() {
  return g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS) || g_getenv("SNAP") != nullptr;
}

// Gives the portal the program's app id before any other call of this
// connection: without it a portal started outside a systemd user unit knows
// the program by nothing, and GNOME's cannot bind. A portal without the
// registry (before 1.19) takes the calls as before.
void registerAppID(ShortcutPortal& p) {
  if (sandboxed()) return askVersion(p);
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
  g_dbus_connection_call(
      p.bus, kPortal, kPortalPath, kRegistry, "Register", g_variant_new("(sa{sv})", kAppID, &none),
      G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<GenRef> ref(static_cast<GenRef*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) g_variant_unref(reply);
        if (error) {
          if (!g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) &&
              !g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE)) {
            g_message("The desktop portal did not take the app id: %s", error->message);
          }
          g_error_free(error);
        }
        if (ShortcutPortal* p = ref->get()) askVersion(*p);
      },
      new GenRef{p.alive, p.generation});
}

// Forgets everything the portal held for this run: its session, its
// requests under way, what the page shows of it.
void forgetSession(ShortcutPortal& p) {
  ++p.generation;
  dropRequests(p);
  p.session.clear();
  p.versionTimeouts = 0;
  const bool had = p.shown.session || p.shown.bound;
  p.shown = ClipShortcut{};
  if (had) changed(p);
}

void onPortalAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  ShortcutPortal* p = portalOf(data);
  if (!p) return;
  forgetSession(*p);
  registerAppID(*p);
}

void onPortalVanished(GDBusConnection*, const gchar*, gpointer data) {
  ShortcutPortal* p = portalOf(data);
  if (!p) return;
  if (p->shown.session) g_message("The desktop portal went away: the clip key waits for it");
  forgetSession(*p);
}

void onFocus(GtkWidget*, GParamSpec*, gpointer data) {
  if (ShortcutPortal* p = portalOf(data)) bindIfAllowed(*p);
}

}  // namespace

ShortcutPortal::~ShortcutPortal() {
  if (!bus) return;
  if (nameWatch) g_bus_unwatch_name(nameWatch);
  dropRequests(*this);
  for (guint watch : {activatedWatch, changedWatch}) {
    if (watch) g_dbus_connection_signal_unsubscribe(bus, watch);
  }
  g_object_unref(bus);
}

void ShortcutPortalDeleter::operator()(ShortcutPortal* portal) const {
  delete portal;
}

void startClipShortcut(App& app) {
  if (!app.triggers.portal) app.triggers.portal.reset(new ShortcutPortal(app));
  ShortcutPortal& p = *app.triggers.portal;
  if (p.started) return;
  p.started = true;
  GDBusConnection* bus = app.gapp ? g_application_get_dbus_connection(app.gapp) : nullptr;
  if (!bus) return;
  p.bus = G_DBUS_CONNECTION(g_object_ref(bus));
  p.activatedWatch = watchSignal(p, "Activated");
  p.changedWatch = watchSignal(p, "ShortcutsChanged");
  if (app.win) {
    p.focusHandler = g_signal_connect_data(
        app.win, "notify::is-active", G_CALLBACK(onFocus), new PortalRef(p.alive),
        [](gpointer d, GClosure*) { dropRef(d); }, GConnectFlags{});
  }
  // Once the shell has been drawn: the watch may start the portal's
  // service, which should not compete with the window's first frame.
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) {
        if (ShortcutPortal* p = portalOf(data)) {
          p->nameWatch = g_bus_watch_name_on_connection(
              p->bus, kPortal, G_BUS_NAME_WATCHER_FLAGS_AUTO_START, onPortalAppeared,
              onPortalVanished, new PortalRef(p->alive), dropRef);
        }
        return G_SOURCE_REMOVE;
      },
      new PortalRef(p.alive), dropRef);
}

const ClipShortcut& clipShortcut(const TriggerState& triggers) {
  static const ClipShortcut none;
  return triggers.portal ? triggers.portal->shown : none;
}

void chooseClipShortcut(App& app) {
  ShortcutPortal* p = app.triggers.portal.get();
  if (!p || p->session.empty()) return;
  if (!p->shown.bound || p->shown.version < 2) return bindShortcut(*p);
  const std::string session = p->session;
  withParent(app, [ref = GenRef{p->alive, p->generation}, session](Parent parent) {
    ShortcutPortal* p = ref.get();
    if (!p || p->session != session) return parent.done();
    struct Done {
      std::function<void()> done;
    };
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
    g_dbus_connection_call(
        p->bus, kPortal, kPortalPath, kShortcuts, "ConfigureShortcuts",
        g_variant_new("(osa{sv})", session.c_str(), parent.name.c_str(), &none), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> d(static_cast<Done*>(data));
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) g_variant_unref(reply);
          if (error) {
            g_message("The desktop did not open its shortcut settings: %s", error->message);
            g_error_free(error);
          }
          d->done();
        },
        new Done{parent.done});
  });
}

}  // namespace tw::app
