// The StatusNotifierItem and its dbusmenu menu on GDBus: what the desktop's
// tray shows of the program while it runs in the background.
#include "app/desktop/tray_item.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/desktop/application.h"
#include "app/voice_control/voice_supervisor.h"
#include "app/voice_control/voice_switch.h"

namespace tw::app {

struct TrayItem {
  App& app;
  GDBusConnection* bus = nullptr;
  std::string name;  // the item's own bus name, released when it goes
  guint owner = 0, watch = 0, itemObject = 0, menuObject = 0;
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
  return app.cfg.VoiceEnabled && app.voiceSupervisor &&
         app.voiceSupervisor->wait != VoiceWait::None;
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

bool wanted(GVariant* names, const char* name) {
  if (!names || g_variant_n_children(names) == 0) return true;
  for (gsize i = 0; i < g_variant_n_children(names); ++i) {
    const gchar* n = nullptr;
    g_variant_get_child(names, i, "&s", &n);
    if (std::string_view(n) == name) return true;
  }
  return false;
}

void addProperty(GVariantBuilder* b, GVariant* names, const char* name, GVariant* value) {
  if (wanted(names, name)) {
    g_variant_builder_add(b, "{sv}", name, value);
  } else {
    g_variant_unref(g_variant_ref_sink(value));
  }
}

// An entry's properties (a{sv}), those asked for only when names lists any.
GVariant* entryProperties(const TrayItem& t, const Entry* e, GVariant* names) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  if (!e) {
    addProperty(&b, names, "children-display", g_variant_new_string("submenu"));
  } else if (!e->label) {
    addProperty(&b, names, "type", g_variant_new_string("separator"));
  } else {
    addProperty(&b, names, "label", g_variant_new_string(e->label));
    if (e->id == kVoiceEntry) {
      addProperty(&b, names, "toggle-type", g_variant_new_string("checkmark"));
      addProperty(&b, names, "toggle-state", g_variant_new_int32(shown(t.app).checked ? 1 : 0));
    }
  }
  return g_variant_builder_end(&b);
}

// (ia{sv}av): the root (e null) holds the entries, which hold nothing.
GVariant* layoutOf(const TrayItem& t, const Entry* e, int depth, GVariant* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (!e && depth != 0) {
    for (const Entry& child : kEntries) {
      g_variant_builder_add(&children, "v", layoutOf(t, &child, 0, names));
    }
  }
  return g_variant_new("(i@a{sv}av)", e ? e->id : 0, entryProperties(t, e, names), &children);
}

void activate(TrayItem& t, const char* action) {
  g_action_group_activate_action(G_ACTION_GROUP(t.app.gapp), action, nullptr);
}

void returnNoEntry(GDBusMethodInvocation* call, int id) {
  g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "no menu entry %d", id);
}

void getLayout(TrayItem& t, GVariant* params, GDBusMethodInvocation* call) {
  gint32 parent = 0, depth = 0;
  GVariant* names = nullptr;
  g_variant_get(params, "(ii@as)", &parent, &depth, &names);
  const Entry* e = parent == 0 ? nullptr : entryOf(parent);
  if (parent != 0 && !e) {
    returnNoEntry(call, parent);
  } else {
    g_dbus_method_invocation_return_value(
        call, g_variant_new("(u@(ia{sv}av))", 1U, layoutOf(t, e, depth, names)));
  }
  g_variant_unref(names);
}

void getGroupProperties(TrayItem& t, GVariant* params, GDBusMethodInvocation* call) {
  GVariant *ids = nullptr, *names = nullptr;
  g_variant_get(params, "(@ai@as)", &ids, &names);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
  for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
    gint32 id = 0;
    g_variant_get_child(ids, i, "i", &id);
    if (id != 0 && !entryOf(id)) continue;
    g_variant_builder_add(&b, "(i@a{sv})", id, entryProperties(t, entryOf(id), names));
  }
  g_dbus_method_invocation_return_value(call, g_variant_new("(a(ia{sv}))", &b));
  g_variant_unref(ids);
  g_variant_unref(names);
}

// A click on an entry; other events (hovered, opened, closed) change nothing.
bool event(TrayItem& t, int id, std::string_view kind) {
  const Entry* e = entryOf(id);
  if (!e && id != 0) return false;
  if (e && e->action && kind == "clicked") activate(t, e->action);
  return true;
}

void eventGroup(TrayItem& t, GVariant* params, GDBusMethodInvocation* call) {
  GVariant* events = g_variant_get_child_value(params, 0);
  GVariantBuilder errors;
  g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
  // The answer goes first: "Beenden" ends the run.
  std::vector<std::pair<int, std::string>> todo;
  for (gsize i = 0; i < g_variant_n_children(events); ++i) {
    gint32 id = 0;
    const gchar* kind = nullptr;
    g_variant_get_child(events, i, "(i&svu)", &id, &kind, nullptr, nullptr);
    if (id != 0 && !entryOf(id)) {
      g_variant_builder_add(&errors, "i", id);
    } else {
      todo.emplace_back(id, kind);
    }
  }
  g_variant_unref(events);
  g_dbus_method_invocation_return_value(call, g_variant_new("(ai)", &errors));
  for (const auto& [id, kind] : todo) event(t, id, kind);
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
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    GVariant* props = entryProperties(t, entryOf(id), nullptr);
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    g_variant_unref(g_variant_ref_sink(props));
    if (!value) value = g_variant_new_string("");
    g_dbus_method_invocation_return_value(call,
                                          g_variant_new("(@v)", g_variant_new_variant(value)));
  } else if (m == "Event") {
    gint32 id = 0;
    const gchar* kind = nullptr;
    g_variant_get(params, "(i&svu)", &id, &kind, nullptr, nullptr);
    const std::string what = kind;
    if (id != 0 && !entryOf(id)) return returnNoEntry(call, id);
    // The answer goes first: "Beenden" ends the run.
    g_dbus_method_invocation_return_value(call, nullptr);
    event(t, id, what);
  } else if (m == "EventGroup") {
    eventGroup(t, params, call);
  } else if (m == "AboutToShow") {
    g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
  } else {
    g_dbus_method_invocation_return_value(call, g_variant_new("(aiai)", nullptr, nullptr));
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

GVariant* toolTip(const TrayItem& t) {
  return g_variant_new("(sa(iiay)ss)", kAppID, nullptr, kTitle, shown(t.app).text.c_str());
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
    t.app.activationToken = token;
  }
  g_dbus_method_invocation_return_value(call, nullptr);
  // A left click opens the window, as "Fenster öffnen" does; the menu is the
  // host's to show.
  if (m == "Activate") activate(t, "show");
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
  if (t.app.triggersChanged) t.app.triggersChanged();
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
    const bool had = app.tray != nullptr;
    app.tray.reset();
    if (had && app.triggersChanged) app.triggersChanged();
    return;
  }
  if (app.tray) return;
  // A new name each time the item comes up: a watcher still busy with the
  // old one's departure cannot mistake the two.
  static unsigned serial = 0;
  app.tray.reset(new TrayItem(app, bus));
  TrayItem& t = *app.tray;
  t.name =
      "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  const Shown s = shown(app);
  t.tooltip = s.text;
  t.attention = s.attention;
  t.checked = s.checked;
  exportObjects(t);
  announce(t);
  if (app.triggersChanged) app.triggersChanged();
}

TrayPresence trayPresence(const App& app) {
  if (!app.tray) return TrayPresence::Off;
  return app.tray->registered ? TrayPresence::Shown : TrayPresence::NoTray;
}

void trayStateChanged(App& app) {
  if (!app.tray) return;
  TrayItem& t = *app.tray;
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
                          entryProperties(t, entryOf(kVoiceEntry), nullptr));
    emit(t, kTrayMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
         g_variant_new("(a(ia{sv})a(ias))", &changed, nullptr));
  }
}

}  // namespace tw::app
