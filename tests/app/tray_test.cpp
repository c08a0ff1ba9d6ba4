// The tray item of the background mode, seen from a tray host: a stand-in
// org.kde.StatusNotifierWatcher (tests/tools/fake_tray.cpp) on a private
// session bus records the item, reads its properties and clicks its menu.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/application.h"
#include "app/desktop/background_mode.h"
#include "app/desktop/tray_item.h"
#include "app/runtime/gtk_text.h"
#include "app/voice_control/voice_switch.h"
#include "desktop.h"
#include "support/fake_whisper.h"
#include "support/loopback.h"

// Last: X11's macros (Status, None) would clash with the names above.
#include <gdk/gdkx.h>

using namespace tw::test;

namespace {

// Asks the stand-in, which asks the item in this process: the main loop
// runs meanwhile. Null on failure, with the error in *why.
GVariant* askHost(const char* method, GVariant* args, std::string* why = nullptr,
                  std::chrono::milliseconds limit = 25s) {
  struct Answer {
    bool done = false;
    GVariant* value = nullptr;
    std::string error;
  };
  auto answer = std::make_shared<Answer>();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  g_dbus_connection_call(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "example.tidewhistle.Test",
      method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* a = static_cast<std::shared_ptr<Answer>*>(data);
        GError* error = nullptr;
        (*a)->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error) {
          (*a)->error = error->message;
          g_error_free(error);
        }
        (*a)->done = true;
        delete a;
      },
      new std::shared_ptr<Answer>(answer));
  g_object_unref(bus);
  pumpUntil([&] { return answer->done; }, limit + 5s);
  if (why) *why = answer->done ? answer->error : "no answer";
  return answer->value;
}

// The first member of the stand-in's reply, unboxed from a variant.
GVariant* hostValue(const char* method, GVariant* args, std::string* why) {
  GVariant* reply = askHost(method, args, why);
  if (!reply) return nullptr;
  GVariant* inner = g_variant_get_child_value(reply, 0);
  g_variant_unref(reply);
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* v = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = v;
  }
  return inner;
}

// A string as it is, anything else as GVariant prints it.
std::string hostString(const char* method, GVariant* args = nullptr) {
  std::string why;
  GVariant* v = hostValue(method, args, &why);
  if (!v) return "error: " + why;
  std::string out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
    out = g_variant_get_string(v, nullptr);
  } else {
    out = tw::app::cstrOwned(g_variant_print(v, FALSE));
  }
  g_variant_unref(v);
  return out;
}

// The bus names of tray items on the bus.
std::vector<std::string> itemNamesOnBus() {
  std::vector<std::string> out;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
      nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return {"error"};
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  const gchar* name = nullptr;
  while (g_variant_iter_next(names, "&s", &name)) {
    if (std::string(name).rfind("org.kde.StatusNotifierItem-", 0) == 0) out.push_back(name);
  }
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return out;
}

// The process's resident memory in KiB, from /proc.
long residentKiB() {
  const std::string status = readFile("/proc/self/status");
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// Another program on the session bus: a connection of its own, which calls
// the item in this process while the main loop runs.
class Peer {
 public:
  Peer() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return;
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
  }
  ~Peer() {
    if (bus_) g_object_unref(bus_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool ok() const { return bus_ != nullptr; }

  struct Reply {
    std::string printed;  // the answer as GVariant prints it, or "error: <name>"
    gsize size = 0;       // its size in bytes
  };
  // Calls the application's connection (where the item lives).
  Reply call(GtkApplication* gapp, const char* path, const char* iface, const char* method,
             GVariant* args) {
    struct Done {
      bool done = false;
      Reply reply;
    };
    auto done = std::make_shared<Done>();
    GDBusConnection* own = g_application_get_dbus_connection(G_APPLICATION(gapp));
    g_dbus_connection_call(
        bus_, g_dbus_connection_get_unique_name(own), path, iface, method, args, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 60000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* d = static_cast<std::shared_ptr<Done>*>(data);
          GError* e = nullptr;
          GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
          if (v) {
            (*d)->reply.size = g_variant_get_size(v);
            (*d)->reply.printed = tw::app::cstrOwned(g_variant_print(v, FALSE));
            g_variant_unref(v);
          } else {
            gchar* name = g_dbus_error_get_remote_error(e);
            (*d)->reply.printed = std::string("error: ") + (name ? name : e->message);
            g_free(name);
            g_error_free(e);
          }
          (*d)->done = true;
          delete d;
        },
        new std::shared_ptr<Done>(done));
    EXPECT_TRUE(pumpUntil([&] { return done->done; }, 90s)) << method;
    return done->reply;
  }

 private:
  GDBusConnection* bus_ = nullptr;
};

class Tray : public DesktopTest {
 protected:
  // The stand-in host; false if it did not come up.
  bool startHost() {
    host = desktop.startStandIn(
        {std::string(TW_BINARY_DIR) + "/tests/tw_fake_tray", desktop.dir() + "/tray.log"});
    return host > 0;
  }
  std::vector<std::string> hostLog() const {
    std::vector<std::string> out;
    std::string text = readFile(desktop.dir() + "/tray.log");
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      out.push_back(text.substr(at, nl - at));
    }
    return out;
  }
  std::size_t logged(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& line : hostLog()) n += line.rfind(prefix, 0) == 0;
    return n;
  }
  std::string property(const char* name) {
    return hostString("Property", g_variant_new("(s)", name));
  }
  // The tooltip's text line, the last member of (sa(iiay)ss).
  std::string tooltipText() {
    std::string why;
    GVariant* tip = hostValue("Property", g_variant_new("(s)", "ToolTip"), &why);
    if (!tip) return "error: " + why;
    std::string out;
    if (g_variant_is_of_type(tip, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
      const gchar *title = nullptr, *text = nullptr;
      g_variant_get(tip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &text);
      out = std::string(title) + " / " + text;
    }
    g_variant_unref(tip);
    return out;
  }
  bool click(const std::string& entry) {
    std::string why;
    GVariant* r = askHost("Click", g_variant_new("(s)", entry.c_str()), &why);
    if (r) g_variant_unref(r);
    EXPECT_NE(r, nullptr) << entry << ": " << why;
    return r != nullptr;
  }
  tw::core::Config backgroundConfig() {
    tw::core::Config cfg = configFor("stored-token");
    cfg.RunInBackground = true;
    return cfg;
  }

  pid_t host = -1;
};

TEST_F(Tray, TheItemShowsTheProgramAndOpensTheWindow) {
  ASSERT_TRUE(startHost());
  svc.scriptConnected();
  startApplication(backgroundConfig());
  ASSERT_TRUE(waitForShell());
  ASSERT_TRUE(pumpUntil([&] { return logged("registered ") == 1; }));

  EXPECT_EQ(property("Category"), "ApplicationStatus");
  EXPECT_EQ(property("Title"), "Tidewhistle");
  EXPECT_EQ(property("Status"), "Active");
  EXPECT_EQ(property("IconName"), tw::app::kAppID);
  EXPECT_EQ(property("ItemIsMenu"), "false");
  EXPECT_EQ(tooltipText(), "Tidewhistle / VOICE AUS");
  EXPECT_EQ(hostString("Layout"), "Fenster öffnen|✂ Clip erstellen|Sprachsteuerung[ ]|---|Beenden");

  // Hidden by its close button, back by "Fenster öffnen", as by a left click.
  for (const char* how : {"Fenster öffnen", "Activate"}) {
    SCOPED_TRACE(how);
    gtk_window_close(GTK_WINDOW(app.win));
    ASSERT_TRUE(pumpUntil([&] { return !gtk_widget_get_visible(app.win); }));
    if (std::string(how) == "Activate") {
      std::string why;
      GVariant* done = askHost("Activate", nullptr, &why);
      ASSERT_NE(done, nullptr) << why;
      g_variant_unref(done);
    } else {
      ASSERT_TRUE(click(how));
    }
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_visible(app.win) == TRUE; }));
  }
}

TEST_F(Tray, EachMenuEntryDoesWhatTheWindowDoes) {
  FakeWhisper whisper;
  ASSERT_TRUE(startHost());
  svc.scriptConnected();
  svc.on("execute:create_clip", okJSON(R"("message":"Clip eins")"));
  startApplication(backgroundConfig());
  ASSERT_TRUE(waitForShell());
  ASSERT_TRUE(pumpUntil([&] { return logged("registered ") == 1; }));

  ASSERT_TRUE(click("✂ Clip erstellen"));
  ASSERT_TRUE(pumpUntil([&] { return textOf(app.shell.status) == "Clip eins"; }));
  EXPECT_EQ(svc.count("execute:create_clip"), 1U);
  EXPECT_EQ(svc.requests().back().params["source"], "desktop");

  // The check entry follows the switch, whichever side turns it; the tooltip
  // follows the voice label.
  ASSERT_TRUE(click("Sprachsteuerung"));
  ASSERT_TRUE(pumpUntil([&] { return app.cfg.VoiceEnabled; }, 30s));
  ASSERT_TRUE(settle());
  EXPECT_EQ(hostString("Layout"), "Fenster öffnen|✂ Clip erstellen|Sprachsteuerung[x]|---|Beenden");
  EXPECT_NE(textOf(app.shell.voiceStatus), "VOICE AUS");
  EXPECT_EQ(tooltipText(), "Tidewhistle / " + textOf(app.shell.voiceStatus));
  gtk_button_clicked(GTK_BUTTON(findButton(app.shell.topbar, "Sprachsteuerung")));
  ASSERT_FALSE(app.cfg.VoiceEnabled);
  EXPECT_EQ(hostString("Layout"), "Fenster öffnen|✂ Clip erstellen|Sprachsteuerung[ ]|---|Beenden");
  EXPECT_EQ(tooltipText(), "Tidewhistle / VOICE AUS");
  // Hosts that keep the menu are told of each flip and of each new tooltip.
  for (int state : {1, 0}) {
    const std::string flip =
        "signal ItemsPropertiesUpdated ([(3, {'label': <'Sprachsteuerung'>, 'toggle-type': "
        "<'checkmark'>, 'toggle-state': <" +
        std::to_string(state) + ">})]";
    EXPECT_TRUE(pumpUntil([&] { return logged(flip) == 1; })) << flip;
  }
  EXPECT_GE(logged("signal NewToolTip"), 2U);

  ASSERT_TRUE(click("Beenden"));
  ASSERT_TRUE(pumpUntil([&] { return app.win == nullptr; }));
}

// Attention while the service cannot be reached, or while the switched-on
// trigger waits for its microphone; active again once that is over.
TEST_F(Tray, TheItemAsksForAttentionWhileOfflineOrDeaf) {
  ASSERT_TRUE(startHost());
  FakeWhisper whisper;
  whisper.Set("DEVICES", "0=Alpha");
  const int port = closedPort();
  auto service = std::make_unique<ScriptedService>(port);
  service->scriptConnected();
  tw::core::Config cfg = backgroundConfig();
  cfg.BaseURL = "http://127.0.0.1:" + std::to_string(port);
  cfg.VoiceEnabled = true;
  // A device names itself (a Bluetooth headset): hosts read the tooltip as
  // rich text, so its name goes there escaped.
  cfg.VoiceDeviceName = "Beta <b>&</b>";
  startApplication(cfg);
  ASSERT_TRUE(waitForShell());
  ASSERT_TRUE(
      pumpUntil([&] { return textOf(app.shell.voiceStatus) == "MIKROFON FEHLT · Beta <b>&</b>"; }));
  ASSERT_TRUE(pumpUntil([&] { return logged("registered ") == 1; }));
  EXPECT_EQ(property("Status"), "NeedsAttention");
  EXPECT_EQ(tooltipText(), "Tidewhistle / MIKROFON FEHLT · Beta &lt;b&gt;&amp;&lt;/b&gt;");

  // Switched off, nothing is missed.
  tw::app::toggleVoice(app);
  EXPECT_EQ(property("Status"), "Active");
  EXPECT_EQ(tooltipText(), "Tidewhistle / VOICE AUS");

  const std::string attention = "signal NewStatus ('NeedsAttention',)";
  const std::size_t before = logged(attention);
  service.reset();
  gtk_button_clicked(GTK_BUTTON(findButton(sidebarOf(app), "Übersicht")));
  ASSERT_TRUE(pumpUntil([&] { return app.shell.offline != nullptr; }));
  EXPECT_EQ(property("Status"), "NeedsAttention");
  EXPECT_EQ(tooltipText(), "Tidewhistle / VOICE AUS · OFFLINE");
  EXPECT_TRUE(pumpUntil([&] { return logged(attention) == before + 1; }));
}

// The menu as a hostile program on the bus calls it: lists of a million ids
// (the menu's own again and again, and unknown ones), many names or events.
// Every answer is as small as the menu, unknown ids are errors as the menu
// protocol has them, and the program keeps answering. The longest gap
// between two ticks of the main loop and the growth of the process's memory
// are printed as figures.
TEST_F(Tray, TheMenuAnswersHugeAndUnknownRequestsBriefly) {
  ASSERT_TRUE(startHost());
  svc.scriptConnected();
  startApplication(backgroundConfig());
  ASSERT_TRUE(waitForShell());
  ASSERT_TRUE(pumpUntil([&] { return logged("registered ") == 1; }));
  Peer peer;
  ASSERT_TRUE(peer.ok());
  auto call = [&](const char* method, GVariant* args) {
    return peer.call(gapp, tw::app::kTrayMenuPath, "com.canonical.dbusmenu", method, args);
  };

  // Ticks of the main loop while calls are under way.
  struct Ticks {
    gint64 last = g_get_monotonic_time(), longest = 0;
  } ticks;
  const guint ticker = g_timeout_add(
      5,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Ticks*>(data);
        const gint64 now = g_get_monotonic_time();
        t->longest = std::max(t->longest, now - t->last);
        t->last = now;
        return G_SOURCE_CONTINUE;
      },
      &ticks);

  // From the host's process, so that only the item's side of each call
  // runs here: a million ids, a hundred thousand names or events.
  const long rssBefore = residentKiB();
  ticks.last = g_get_monotonic_time();
  ticks.longest = 0;
  struct Flood {
    const char* method;
    const char* list;
    guint32 n;
  } floods[] = {
      {"GetGroupProperties", "ids", 1'000'000}, {"AboutToShowGroup", "ids", 1'000'000},
      {"GetGroupProperties", "names", 100'000}, {"GetLayout", "names", 100'000},
      {"EventGroup", "events", 100'000},
  };
  for (const auto& [method, list, n] : floods) {
    SCOPED_TRACE(std::string(method) + ": " + std::to_string(n) + " " + list);
    std::string why;
    GVariant* r = askHost("Flood", g_variant_new("(ssu)", method, list, n), &why, 110s);
    ASSERT_NE(r, nullptr) << why;
    const gchar* outcome = nullptr;
    guint64 size = 0;
    g_variant_get(r, "(&st)", &outcome, &size);
    EXPECT_STREQ(outcome, "error: org.freedesktop.DBus.Error.LimitsExceeded");
    EXPECT_EQ(size, 0U);
    g_variant_unref(r);
  }
  g_source_remove(ticker);
  std::cout << "[ figures  ] longest main-loop gap during the huge calls: " << ticks.longest / 1000
            << " ms; resident memory " << rssBefore / 1024 << " MiB -> " << residentKiB() / 1024
            << " MiB\n";
  auto idList = [](const std::vector<gint32>& v) {
    if (v.empty()) return g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
    return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, v.data(), v.size(), sizeof(gint32));
  };

  // Duplicates answered once, unknown ids left out or refused, as the menu
  // protocol has it; an empty list of ids asks for every entry.
  struct Case {
    const char* method;
    GVariant* args;
    std::string answer;
  } cases[] = {
      {"GetGroupProperties",
       g_variant_new("(@ai^as)", idList({3, 3, 77, 0, 3, -1, 0}),
                     std::array<const char*, 3>{"label", "label", nullptr}.data()),
       "([(3, {'label': <'Sprachsteuerung'>}), (0, {})],)"},
      {"GetGroupProperties",
       g_variant_new("(@ai^as)", idList({}), std::array<const char*, 2>{"type", nullptr}.data()),
       "([(1, {}), (2, {}), (3, {}), (4, {'type': <'separator'>}), (5, {})],)"},
      {"GetGroupProperties",
       g_variant_new("(@ai@as)", idList({77, 78}), g_variant_new_strv(nullptr, 0)), "([],)"},
      {"GetProperty", g_variant_new("(is)", 1, "label"), "(<'Fenster öffnen'>,)"},
      {"GetProperty", g_variant_new("(is)", 77, "label"),
       "error: org.freedesktop.DBus.Error.InvalidArgs"},
      {"GetLayout", g_variant_new("(ii^as)", 77, -1, std::array<const char*, 1>{nullptr}.data()),
       "error: org.freedesktop.DBus.Error.InvalidArgs"},
      {"Event", g_variant_new("(isvu)", 77, "clicked", g_variant_new_int32(0), 0U),
       "error: org.freedesktop.DBus.Error.InvalidArgs"},
      {"EventGroup",
       g_variant_new_parsed("([(77, 'clicked', <0>, uint32 0), (78, 'clicked', <0>, uint32 0)],)"),
       "error: org.freedesktop.DBus.Error.InvalidArgs"},
      {"EventGroup",
       g_variant_new_parsed("([(77, 'clicked', <0>, uint32 0), (2, 'hovered', <0>, uint32 0)],)"),
       "([77],)"},
      {"AboutToShow", g_variant_new("(i)", 77), "error: org.freedesktop.DBus.Error.InvalidArgs"},
      {"AboutToShow", g_variant_new("(i)", 3), "(false,)"},
      {"AboutToShowGroup", g_variant_new("(@ai)", idList({3, 77})), "([], [77])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " → " + c.answer);
    const Peer::Reply r = call(c.method, c.args);
    EXPECT_EQ(r.printed, c.answer);
    EXPECT_LT(r.size, 1024U);
  }
  EXPECT_TRUE(app.win != nullptr && gtk_widget_get_visible(app.win));
}

// The token that lets the window take the focus is taken only from the host
// that clicks, right before its click: a token another program handed over
// before is not used, nor one left over for longer than a moment.
TEST_F(Tray, OnlyTheClickingHostsFreshTokenShowsTheWindow) {
  ASSERT_TRUE(startHost());
  svc.scriptConnected();
  startApplication(backgroundConfig());
  ASSERT_TRUE(waitForShell());
  ASSERT_TRUE(pumpUntil([&] { return logged("registered ") == 1; }));
  Peer stranger, host;
  ASSERT_TRUE(stranger.ok() && host.ok());
  auto item = [&](Peer& peer, const char* method, GVariant* args) {
    return peer.call(gapp, tw::app::kTrayItemPath, "org.kde.StatusNotifierItem", method, args)
        .printed;
  };
  auto hideAndActivate = [&](Peer& peer) {
    gtk_window_close(GTK_WINDOW(app.win));
    EXPECT_TRUE(pumpUntil([&] { return !gtk_widget_get_visible(app.win); }));
    EXPECT_EQ(item(peer, "Activate", g_variant_new("(ii)", 0, 0)), "()");
    EXPECT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(app.win) == TRUE; }));
    return gdk_x11_window_get_xid(gtk_widget_get_window(app.win));
  };

  // Handed over by another program: the host's click shows the window
  // without it.
  ASSERT_EQ(item(stranger, "ProvideXdgActivationToken", g_variant_new("(s)", "tw-stranger")), "()");
  unsigned long xid = hideAndActivate(host);
  ASSERT_TRUE(settle());
  EXPECT_NE(windowStartupID(xid), "tw-stranger");

  // The host's own, right before its click: taken.
  ASSERT_EQ(item(host, "ProvideXdgActivationToken", g_variant_new("(s)", "tw-tray-click")), "()");
  xid = hideAndActivate(host);
  EXPECT_TRUE(pumpUntil([&] { return windowStartupID(xid) == "tw-tray-click"; }))
      << windowStartupID(xid);

  // The host's own, left unused for longer than a token lives: dropped.
  ASSERT_EQ(item(host, "ProvideXdgActivationToken", g_variant_new("(s)", "tw-tray-old")), "()");
  pumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::microseconds(tw::app::kActivationTokenLife)) +
          500ms);
  xid = hideAndActivate(host);
  ASSERT_TRUE(settle());
  EXPECT_NE(windowStartupID(xid), "tw-tray-old");
}

// The item is there exactly while the setting is on: it goes when the box is
// unticked and comes back when it is ticked again.
TEST_F(Tray, TheItemGoesAndComesWithTheSetting) {
  ASSERT_TRUE(startHost());
  FakeWhisper whisper;
  svc.scriptConnected();
  startApplication(backgroundConfig());
  ASSERT_TRUE(waitForShell());
  ASSERT_TRUE(pumpUntil([&] { return logged("registered ") == 1; }));
  const std::string first = hostLog().front().substr(std::string("registered ").size());
  EXPECT_EQ(first.rfind("org.kde.StatusNotifierItem-", 0), 0U) << first;

  gtk_button_clicked(GTK_BUTTON(findButton(app.shell.topbar, "Mikrofon")));
  ASSERT_TRUE(waitForLabel("AUFNAHMEGERÄT"));
  GtkWidget* keep = findButton(app.shell.content, "Im Hintergrund weiterlaufen");
  gtk_button_clicked(GTK_BUTTON(keep));
  ASSERT_FALSE(app.cfg.RunInBackground);
  ASSERT_TRUE(pumpUntil([&] { return logged("unregistered " + first) == 1; }));
  EXPECT_EQ(desktop.ownerPid(first), -1);

  gtk_button_clicked(GTK_BUTTON(keep));
  ASSERT_TRUE(pumpUntil([&] { return logged("registered ") == 2; }));
  EXPECT_EQ(property("Title"), "Tidewhistle");
}

// No tray host at all (GNOME without its extension): nothing is registered
// and nothing complains; a host that comes later (or again, after its shell
// restarted) gets the item.
TEST_F(Tray, AHostThatComesLaterOrAgainGetsTheItem) {
  ASSERT_TRUE(desktop.startNotifications());
  svc.scriptConnected();
  startApplication(backgroundConfig());
  ASSERT_TRUE(waitForShell());
  ASSERT_TRUE(settle());
  EXPECT_EQ(textOf(app.shell.status), "");
  EXPECT_TRUE(desktop.notifications().empty());

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(startHost());
    ASSERT_TRUE(
        pumpUntil([&] { return logged("registered ") == static_cast<std::size_t>(round); }));
    EXPECT_EQ(property("Status"), "Active");
    desktop.stopStandIn(host);
  }
}

// With the setting off there is no item: no name, nothing registered.
TEST_F(Tray, NoItemWhileTheSettingIsOff) {
  ASSERT_TRUE(startHost());
  svc.scriptConnected();
  startApplication(configFor("stored-token"));
  ASSERT_TRUE(waitForShell());
  ASSERT_TRUE(settle());
  pumpFor(300ms);
  EXPECT_TRUE(hostLog().empty());
  EXPECT_TRUE(itemNamesOnBus().empty());
}

}  // namespace
