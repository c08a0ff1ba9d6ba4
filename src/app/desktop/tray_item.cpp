// The StatusNotifierItem and its dbusmenu menu on GDBus: what the desktop's
// tray shows of the program while it runs in the background.
#include "app/desktop/tray_item.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/desktop/application.h"
#include "app/desktop/background_mode.h"
#include "app/desktop/notification_text.h"
#include "app/voice_control/voice_supervisor.h"
#include "app/voice_control/voice_switch.h"

namespace tw::app {

struct TrayItem {
  App& app;
  GDBusConnection* bus = nullptr;
  std::string name;  // the item's own bus name, released when it goes
  guint owner = 0, watch = 0, itemObject = 0, menuObject = 0, filter = 0;
  bool nameOwned = false, watcherThere = false;
  // The watcher took the item: a tray shows it.
  bool registered = false;
  // What hosts were last told, to tell them only of changes; what they ask
  // for is read afresh.
  std::string tooltip;
  bool attention = false;
  bool checked = false;
  // The icon as pixels, for hosts that cannot find the installed icon by its
  // name (a run from the build tree); made from the window's icon.
  GdkPixbuf* pixmapOf = nullptr;
  GVariant* pixmap = nullptr;
  // The activation token a host handed over for its next click, and who it
  // is (a unique bus name): only that caller's click shows the window with it.
  std::string token, tokenFrom;
  gint64 tokenUntil = 0;
  // Tells the callbacks of the name's owning and watching whether the item
  // still exists: they may come after it is gone.
  std::shared_ptr<TrayItem*> alive = std::make_shared<TrayItem*>(this);

  TrayItem(App& a, GDBusConnection* b) : app(a), bus(G_DBUS_CONNECTION(g_object_ref(b))) {}
  ~TrayItem();
  TrayItem(const TrayItem&) = delete;
  TrayItem& operator=(const TrayItem&) = delete;
};

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kTitle = "Tidewhistle";
// A watcher that does not answer within this is left alone; it registers
// the item when it comes back (a new owner of its name).
constexpr int kWatcherMs = 5000;

const char* const kXML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate">
      <arg type="i" direction="in"/><arg type="i" direction="in"/>
    </method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
      <arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" direction="in"/><arg type="as" direction="in"/>
      <arg type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="in"/><arg type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/>
    </method>
    <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
    <method name="AboutToShowGroup">
      <arg type="ai" direction="in"/><arg type="ai" direction="out"/><arg type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})"/><arg type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
    <signal name="ItemActivationRequested"><arg type="i"/><arg type="u"/></signal>
  </interface>
</node>)xml";

GDBusNodeInfo* nodeInfo() {
  // Parsed once, kept for the run.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXML, nullptr);
  return info;
}

// --- what the item shows -------------------------------------------------

struct Shown {
  std::string text;  // the tooltip's line
  bool attention = false;
  bool checked = false;
};

// Before the shell is up, the screen says it in place of the voice label.
std::string screenText(const App& app) {
  switch (app.screen) {
    case Screen::Shell:
      return app.shell.voiceStatus ? gtk_label_get_text(GTK_LABEL(app.shell.voiceStatus)) : "";
    case Screen::Pairing:
      return "NICHT GEKOPPELT";
    case Screen::Loading:
      return "VERBINDET …";
    case Screen::None:
    case Screen::ConnectError:
      break;
  }
  return {};
}

// The trigger is switched on but hears nothing: its microphone is away, or
// its recognizer ended and waits to start again; or the start failed.
bool triggerDeaf(const App& app) {
  if (app.screen == Screen::Shell && voiceHasFailed(app)) return true;
  return app.cfg.VoiceEnabled && app.voice.supervisor &&
         app.voice.supervisor->wait != VoiceWait::None;
}

Shown shown(const App& app) {
  Shown s;
  const bool offline =
      app.screen == Screen::ConnectError || (app.screen == Screen::Shell && app.shell.offline);
  s.text = screenText(app);
  if (offline) s.text += s.text.empty() ? "OFFLINE" : " · OFFLINE";
  s.attention = offline || triggerDeaf(app);
  s.checked = app.cfg.VoiceEnabled || voiceStarting(app);
  return s;
}

// --- the menu ------------------------------------------------------------

// Each entry runs the application's own action, as the window's button, a
// notification's button or a desktop shortcut does.
struct Entry {
  int id;
  const char* label;   // null: a separator
  const char* action;  // an action of the application
};
constexpr Entry kEntries[] = {
    {1, "Fenster öffnen", "show"}, {2, "✂ Clip erstellen", "clip"}, {3, "Sprachsteuerung", "voice"},
    {4, nullptr, nullptr},         {5, "Beenden", "quit"},
};
constexpr int kVoiceEntry = 3;

const Entry* entryOf(int id) {
  for (const Entry& e : kEntries) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// The root (0) or an entry.
bool known(int id) {
  return id == 0 || entryOf(id);
}

// Any caller on the bus may ask, with lists as long as a message holds (a
// 4 MB list of ids is a million of them). The menu has five entries and five
// properties: a list longer than this is refused whole, before any of it is
// read, so that no call costs more than a few microseconds of the main loop
// or an answer larger than the menu itself.
constexpr gsize kMaxListed = 256;

constexpr const char* kTooLong = "more than 256 entries in a list";
static_assert(kMaxListed == 256);

bool tooLong(GVariant* list, GDBusMethodInvocation* call) {
  if (g_variant_n_children(list) <= kMaxListed) return false;
  g_dbus_method_invocation_return_error_literal(call, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
                                                kTooLong);
  return true;
}

// The menu calls that carry lists: the call's signature, and which of its
// arguments are lists.
struct Listing {
  const char* method;
  const char* signature;
  int lists[2];  // argument indices, -1 for none
};
constexpr Listing kListings[] = {
    {"GetLayout", "(iias)", {2, -1}},
    {"GetGroupProperties", "(aias)", {0, 1}},
    {"EventGroup", "(a(isvu))", {0, -1}},
    {"AboutToShowGroup", "(ai)", {0, -1}},
};

// On GDBus's own thread, before a call reaches the main loop: a call with an
// overlong list is answered with the error there and then, and its
// arguments (a message of up to 128 MiB) are freed there too, so that the
// main loop never spends a moment on it. What passes is checked again by the
// methods themselves (tooLong).
GDBusMessage* refuseOverlongCalls(GDBusConnection* bus, GDBusMessage* message, gboolean incoming,
                                  gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_path(message), kTrayMenuPath) != 0) {
    return message;
  }
  GVariant* body = g_dbus_message_get_body(message);
  for (const Listing& l : kListings) {
    if (g_strcmp0(g_dbus_message_get_member(message), l.method) != 0) continue;
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE(l.signature))) return message;
    bool overlong = false;
    for (int index : l.lists) {
      if (index < 0) continue;
      GVariant* list = g_variant_get_child_value(body, static_cast<gsize>(index));
      overlong = overlong || g_variant_n_children(list) > kMaxListed;
      g_variant_unref(list);
    }
    if (!overlong) return message;
    GDBusMessage* error = g_dbus_message_new_method_error_literal(
        message, "org.freedesktop.DBus.Error.LimitsExceeded", kTooLong);
    g_dbus_connection_send_message(bus, error, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(error);
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

void returnNoEntry(GDBusMethodInvocation* call, int id) {
  g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "no menu entry %d", id);
}

// The properties an entry can have; a host names those it wants, or none for
// all of them.
constexpr const char* kProperties[] = {"children-display", "type", "label", "toggle-type",
                                       "toggle-state"};

struct Wanted {
  unsigned mask = ~0U;  // bit i: kProperties[i]
  bool has(const char* name) const {
    for (unsigned i = 0; i < G_N_ELEMENTS(kProperties); ++i) {
      if (std::string_view(kProperties[i]) == name) return mask & (1U << i);
    }
    return false;
  }
};

// Read once per call from a list no longer than kMaxListed.
Wanted wantedOf(GVariant* names) {
  Wanted w;
  const gsize n = g_variant_n_children(names);
  if (n == 0) return w;
  w.mask = 0;
  for (gsize i = 0; i < n; ++i) {
    const gchar* name = nullptr;
    g_variant_get_child(names, i, "&s", &name);
    for (unsigned p = 0; p < G_N_ELEMENTS(kProperties); ++p) {
      if (std::string_view(kProperties[p]) == name) w.mask |= 1U << p;
    }
  }
  return w;
}

void addProperty(GVariantBuilder* b, Wanted wanted, const char* name, GVariant* value) {
  if (wanted.has(name)) {
    g_variant_builder_add(b, "{sv}", name, value);
  } else {
    g_variant_unref(g_variant_ref_sink(value));
  }
}

// An entry's properties (a{sv}), those asked for only.
GVariant* entryProperties(const TrayItem& t, const Entry* e, Wanted wanted = {}) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  if (!e) {
    addProperty(&b, wanted, "children-display", g_variant_new_string("submenu"));
  } else if (!e->label) {
    addProperty(&b, wanted, "type", g_variant_new_string("separator"));
  } else {
    addProperty(&b, wanted, "label", g_variant_new_string(e->label));
    if (e->id == kVoiceEntry) {
      addProperty(&b, wanted, "toggle-type", g_variant_new_string("checkmark"));
      addProperty(&b, wanted, "toggle-state", g_variant_new_int32(shown(t.app).checked ? 1 : 0));
    }
  }
  return g_variant_builder_end(&b);
}

// (ia{sv}av): the root (e null) holds the entries, which hold nothing.
GVariant* layoutOf(const TrayItem& t, const Entry* e, int depth, Wanted wanted) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (!e && depth != 0) {
    for (const Entry& child : kEntries) {
      g_variant_builder_add(&children, "v", layoutOf(t, &child, 0, wanted));
    }
  }
  return g_variant_new("(i@a{sv}av)", e ? e->id : 0, entryProperties(t, e, wanted), &children);
}

void activate(TrayItem& t, const char* action) {
  g_action_group_activate_action(G_ACTION_GROUP(t.app.gapp), action, nullptr);
}

// A click of the host that handed over a token (ProvideXdgActivationToken)
// shows the window with it; a click of anyone else, or one that comes too
// late, takes no token. Any token left over is dropped.
void activateFrom(TrayItem& t, const char* action, GDBusMethodInvocation* call) {
  const char* from = g_dbus_method_invocation_get_sender(call);
  const bool fits =
      !t.token.empty() && from && t.tokenFrom == from && g_get_monotonic_time() <= t.tokenUntil;
  std::string token = std::exchange(t.token, {});
  if (fits && std::string_view(action) == "show") {
    offerActivationToken(t.app.activation, std::move(token));
  }
  activate(t, action);
}

void getLayout(TrayItem& t, GVariant* params, GDBusMethodInvocation* call) {
  gint32 parent = 0, depth = 0;
  GVariant* names = nullptr;
  g_variant_get(params, "(ii@as)", &parent, &depth, &names);
  if (!known(parent)) {
    returnNoEntry(call, parent);
  } else if (!tooLong(names, call)) {
    g_dbus_method_invocation_return_value(
        call,
        g_variant_new("(u@(ia{sv}av))", 1U, layoutOf(t, entryOf(parent), depth, wantedOf(names))));
  }
  g_variant_unref(names);
}

// The distinct known ids of a list (ai), in the order first named.
std::vector<int> distinctKnown(GVariant* ids) {
  std::vector<int> out;
  gsize n = 0;
  const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
  for (gsize i = 0; i < n; ++i) {
    if (known(list[i]) && std::find(out.begin(), out.end(), list[i]) == out.end()) {
      out.push_back(list[i]);
    }
  }
  return out;
}

// Unknown ids are left out; an empty list asks for every entry.
void getGroupProperties(TrayItem& t, GVariant* params, GDBusMethodInvocation* call) {
  GVariant *ids = nullptr, *names = nullptr;
  g_variant_get(params, "(@ai@as)", &ids, &names);
  if (!tooLong(ids, call) && !tooLong(names, call)) {
    const Wanted wanted = wantedOf(names);
    std::vector<int> asked = distinctKnown(ids);
    if (g_variant_n_children(ids) == 0) {
      for (const Entry& e : kEntries) asked.push_back(e.id);
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    for (int id : asked) {
      g_variant_builder_add(&b, "(i@a{sv})", id, entryProperties(t, entryOf(id), wanted));
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(a(ia{sv}))", &b));
  }
  g_variant_unref(ids);
  g_variant_unref(names);
}

void getProperty(TrayItem& t, GVariant* params, GDBusMethodInvocation* call) {
  gint32 id = 0;
  const gchar* name = nullptr;
  g_variant_get(params, "(i&s)", &id, &name);
  if (!known(id)) return returnNoEntry(call, id);
  GVariant* props = entryProperties(t, entryOf(id));
  GVariant* value = g_variant_lookup_value(props, name, nullptr);
  g_variant_unref(g_variant_ref_sink(props));
  if (!value) value = g_variant_new_string("");
  g_dbus_method_invocation_return_value(call, g_variant_new("(@v)", g_variant_new_variant(value)));
}

// A click on an entry; other events (hovered, opened, closed) change nothing.
void event(TrayItem& t, int id, std::string_view kind, GDBusMethodInvocation* call) {
  const Entry* e = entryOf(id);
  if (e && e->action && kind == "clicked") activateFrom(t, e->action, call);
}

// Events for unknown ids are answered as errors in the list, or as an error
// of the call when none is known.
void eventGroup(TrayItem& t, GVariant* params, GDBusMethodInvocation* call) {
  GVariant* events = g_variant_get_child_value(params, 0);
  if (tooLong(events, call)) return g_variant_unref(events);
  GVariantBuilder errors;
  g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
  std::vector<std::pair<int, std::string>> todo;
  int firstUnknown = 0;
  for (gsize i = 0; i < g_variant_n_children(events); ++i) {
    gint32 id = 0;
    const gchar* kind = nullptr;
    g_variant_get_child(events, i, "(i&svu)", &id, &kind, nullptr, nullptr);
    if (!known(id)) {
      if (firstUnknown == 0) firstUnknown = id;
      g_variant_builder_add(&errors, "i", id);
    } else {
      todo.emplace_back(id, kind);
    }
  }
  g_variant_unref(events);
  if (todo.empty() && firstUnknown != 0) {
    g_variant_builder_clear(&errors);
    return returnNoEntry(call, firstUnknown);
  }
  // The answer goes first: "Beenden" ends the run. The call stays alive for
  // its sender's name meanwhile.
  g_object_ref(call);
  g_dbus_method_invocation_return_value(call, g_variant_new("(ai)", &errors));
  for (const auto& [id, kind] : todo) event(t, id, kind, call);
  g_object_unref(call);
}

// Nothing to update before a menu opens; the unknown ids in the second list.
void aboutToShowGroup(GVariant* params, GDBusMethodInvocation* call) {
  GVariant* ids = g_variant_get_child_value(params, 0);
  if (!tooLong(ids, call)) {
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gsize n = 0;
    const auto* list =
        static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    for (gsize i = 0; i < n; ++i) {
      if (!known(list[i])) g_variant_builder_add(&errors, "i", list[i]);
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(aiai)", nullptr, &errors));
  }
  g_variant_unref(ids);
}

void onMenuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant* params, GDBusMethodInvocation* call, gpointer data) {
  TrayItem& t = *static_cast<TrayItem*>(data);
  const std::string_view m = method;
  if (m == "GetLayout") {
    getLayout(t, params, call);
  } else if (m == "GetGroupProperties") {
    getGroupProperties(t, params, call);
  } else if (m == "GetProperty") {
    getProperty(t, params, call);
  } else if (m == "Event") {
    gint32 id = 0;
    const gchar* kind = nullptr;
    g_variant_get(params, "(i&svu)", &id, &kind, nullptr, nullptr);
    const std::string what = kind;
    if (!known(id)) return returnNoEntry(call, id);
    // The answer goes first: "Beenden" ends the run.
    g_object_ref(call);
    g_dbus_method_invocation_return_value(call, nullptr);
    event(t, id, what, call);
    g_object_unref(call);
  } else if (m == "EventGroup") {
    eventGroup(t, params, call);
  } else if (m == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(params, "(i)", &id);
    if (!known(id)) return returnNoEntry(call, id);
    g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
  } else {
    aboutToShowGroup(params, call);
  }
}

GVariant* menuProperty(const gchar* name) {
  const std::string_view p = name;
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  return g_variant_new_strv(nullptr, 0);
}

GVariant* onMenuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* name, GError**, gpointer) {
  return menuProperty(name);
}

// --- the item ------------------------------------------------------------

// ARGB32 in network byte order, as the protocol has it.
GVariant* pixmapFrom(GdkPixbuf* icon) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (icon) {
    constexpr int kSize = 64;
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(icon, kSize, kSize, GDK_INTERP_BILINEAR);
    if (scaled && gdk_pixbuf_get_bits_per_sample(scaled) == 8) {
      const int channels = gdk_pixbuf_get_n_channels(scaled);
      const int stride = gdk_pixbuf_get_rowstride(scaled);
      const guchar* px = gdk_pixbuf_read_pixels(scaled);
      std::string argb;
      argb.reserve(kSize * kSize * 4);
      for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
          const guchar* p = px + y * stride + x * channels;
          argb += static_cast<char>(channels == 4 ? p[3] : 0xff);
          argb.append(reinterpret_cast<const char*>(p), 3);
        }
      }
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&list, "(ii@ay)", kSize, kSize, bytes);
    }
    if (scaled) g_object_unref(scaled);
  }
  return g_variant_builder_end(&list);
}

GVariant* iconPixmap(TrayItem& t) {
  GdkPixbuf* icon = t.app.win ? gtk_window_get_icon(GTK_WINDOW(t.app.win)) : nullptr;
  if (!t.pixmap || icon != t.pixmapOf) {
    if (t.pixmap) g_variant_unref(t.pixmap);
    t.pixmap = g_variant_ref_sink(pixmapFrom(icon));
    t.pixmapOf = icon;
  }
  return g_variant_ref(t.pixmap);
}

// Hosts show a tooltip's text as rich text (Plasma does): the voice label
// carries a microphone's name, which a device chooses itself (a Bluetooth
// headset's), so it goes out escaped.
GVariant* toolTip(const TrayItem& t) {
  return g_variant_new("(sa(iiay)ss)", kAppID, nullptr, kTitle,
                       markupEscaped(shown(t.app).text).c_str());
}

GVariant* onItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* name, GError**, gpointer data) {
  TrayItem& t = *static_cast<TrayItem*>(data);
  const std::string_view p = name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(kAppID);
  if (p == "Title") return g_variant_new_string(kTitle);
  if (p == "Status")
    return g_variant_new_string(shown(t.app).attention ? "NeedsAttention" : "Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName") return g_variant_new_string(kAppID);
  if (p == "IconPixmap") return iconPixmap(t);
  if (p == "ToolTip") return toolTip(t);
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kTrayMenuPath);
  return g_variant_new_string("");
}

void onItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant* params, GDBusMethodInvocation* call, gpointer data) {
  TrayItem& t = *static_cast<TrayItem*>(data);
  const std::string_view m = method;
  // Plasma hands over the token that lets the window take the focus right
  // before the click itself.
  if (m == "ProvideXdgActivationToken") {
    const gchar* token = nullptr;
    g_variant_get(params, "(&s)", &token);
    t.token = token;
    const char* from = g_dbus_method_invocation_get_sender(call);
    t.tokenFrom = from ? from : "";
    t.tokenUntil = g_get_monotonic_time() + kActivationTokenLife;
  }
  g_object_ref(call);
  g_dbus_method_invocation_return_value(call, nullptr);
  // A left click opens the window, as "Fenster öffnen" does; the menu is the
  // host's to show.
  if (m == "Activate") activateFrom(t, "show", call);
  g_object_unref(call);
}

void emit(TrayItem& t, const char* path, const char* iface, const char* signal, GVariant* args) {
  g_dbus_connection_emit_signal(t.bus, nullptr, path, iface, signal, args, nullptr);
}

// --- registration ----------------------------------------------------------

using ItemRef = std::weak_ptr<TrayItem*>;

TrayItem* itemOf(gpointer data) {
  auto held = static_cast<ItemRef*>(data)->lock();
  return held ? *held : nullptr;
}

void setRegistered(TrayItem& t, bool registered) {
  if (t.registered == registered) return;
  t.registered = registered;
  if (t.app.triggers.changed) t.app.triggers.changed();
}

void registerWithWatcher(TrayItem& t) {
  if (!t.nameOwned || !t.watcherThere) return;
  g_dbus_connection_call(
      t.bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
      g_variant_new("(s)", t.name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kWatcherMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ItemRef> ref(static_cast<ItemRef*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) g_variant_unref(reply);
        if (error) {
          g_message("The tray did not take the item: %s", error->message);
          g_error_free(error);
        }
        if (TrayItem* t = itemOf(ref.get())) setRegistered(*t, reply != nullptr);
      },
      new ItemRef(t.alive));
}

void dropRef(gpointer data) {
  delete static_cast<ItemRef*>(data);
}

void exportObjects(TrayItem& t) {
  static const GDBusInterfaceVTable itemTable = {onItemCall, onItemProperty, nullptr, {}};
  static const GDBusInterfaceVTable menuTable = {onMenuCall, onMenuProperty, nullptr, {}};
  GDBusNodeInfo* info = nodeInfo();
  t.itemObject = g_dbus_connection_register_object(t.bus, kTrayItemPath, info->interfaces[0],
                                                   &itemTable, &t, nullptr, nullptr);
  t.menuObject = g_dbus_connection_register_object(t.bus, kTrayMenuPath, info->interfaces[1],
                                                   &menuTable, &t, nullptr, nullptr);
  t.filter = g_dbus_connection_add_filter(t.bus, refuseOverlongCalls, nullptr, nullptr);
}

// Owns the item's name and waits for a watcher to register it with.
void announce(TrayItem& t) {
  t.owner = g_bus_own_name_on_connection(
      t.bus, t.name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        if (TrayItem* t = itemOf(data)) {
          t->nameOwned = true;
          registerWithWatcher(*t);
        }
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        if (TrayItem* t = itemOf(data)) t->nameOwned = false;
      },
      new ItemRef(t.alive), dropRef);
  t.watch = g_bus_watch_name_on_connection(
      t.bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        if (TrayItem* t = itemOf(data)) {
          t->watcherThere = true;
          registerWithWatcher(*t);
        }
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        if (TrayItem* t = itemOf(data)) {
          t->watcherThere = false;
          setRegistered(*t, false);
        }
      },
      new ItemRef(t.alive), dropRef);
}

}  // namespace

TrayItem::~TrayItem() {
  if (owner) g_bus_unown_name(owner);
  if (watch) g_bus_unwatch_name(watch);
  if (itemObject) g_dbus_connection_unregister_object(bus, itemObject);
  if (menuObject) g_dbus_connection_unregister_object(bus, menuObject);
  if (filter) g_dbus_connection_remove_filter(bus, filter);
  if (pixmap) g_variant_unref(pixmap);
  g_object_unref(bus);
}

void TrayItemDeleter::operator()(TrayItem* item) const {
  delete item;
}

void updateTrayItem(App& app) {
  GDBusConnection* bus = app.gapp ? g_application_get_dbus_connection(app.gapp) : nullptr;
  const bool want = app.cfg.RunInBackground && bus;
  if (!want) {
    const bool had = app.triggers.tray != nullptr;
    app.triggers.tray.reset();
    if (had && app.triggers.changed) app.triggers.changed();
    return;
  }
  if (app.triggers.tray) return;
  // A new name each time the item comes up: a watcher still busy with the
  // old one's departure cannot mistake the two.
  static unsigned serial = 0;
  app.triggers.tray.reset(new TrayItem(app, bus));
  TrayItem& t = *app.triggers.tray;
  t.name =
      "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  const Shown s = shown(app);
  t.tooltip = s.text;
  t.attention = s.attention;
  t.checked = s.checked;
  exportObjects(t);
  announce(t);
  if (app.triggers.changed) app.triggers.changed();
}

TrayPresence trayPresence(const App& app) {
  if (!app.triggers.tray) return TrayPresence::Off;
  return app.triggers.tray->registered ? TrayPresence::Shown : TrayPresence::NoTray;
}

void trayStateChanged(App& app) {
  if (!app.triggers.tray) return;
  TrayItem& t = *app.triggers.tray;
  const Shown s = shown(app);
  if (s.text != t.tooltip) {
    t.tooltip = s.text;
    emit(t, kTrayItemPath, kItemInterface, "NewToolTip", nullptr);
  }
  if (s.attention != t.attention) {
    t.attention = s.attention;
    emit(t, kTrayItemPath, kItemInterface, "NewStatus",
         g_variant_new("(s)", s.attention ? "NeedsAttention" : "Active"));
  }
  if (s.checked != t.checked) {
    t.checked = s.checked;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a(ia{sv})"));
    g_variant_builder_add(&changed, "(i@a{sv})", kVoiceEntry,
                          entryProperties(t, entryOf(kVoiceEntry)));
    emit(t, kTrayMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
         g_variant_new("(a(ia{sv})a(ias))", &changed, nullptr));
  }
}

}  // namespace tw::app
