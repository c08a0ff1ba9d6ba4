// The tray item of the background mode, seen from a tray host: a stand-in
// org.kde.StatusNotifierWatcher (tests/tools/fake_tray.cpp) on a private
// session bus records the item, reads its properties and clicks its menu.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/desktop/application.h"
#include "app/runtime/bridge.h"
#include "app/voice_control/voice_switch.h"
#include "desktop.h"
#include "support/fake_whisper.h"
#include "support/loopback.h"

using namespace tw::test;

namespace {

// Asks the stand-in, which asks the item in this process: the main loop
// runs meanwhile. Null on failure, with the error in *why.
GVariant* askHost(const char* method, GVariant* args, std::string* why = nullptr) {
  struct Answer {
    bool done = false;
    GVariant* value = nullptr;
    std::string error;
  };
  auto answer = std::make_shared<Answer>();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  g_dbus_connection_call(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "example.tidewhistle.Test",
      method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 25000, nullptr,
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
  pumpUntil([&] { return answer->done; }, 30s);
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
  cfg.VoiceDeviceName = "Beta";
  startApplication(cfg);
  ASSERT_TRUE(waitForShell());
  ASSERT_TRUE(pumpUntil([&] { return textOf(app.shell.voiceStatus) == "MIKROFON FEHLT · Beta"; }));
  ASSERT_TRUE(pumpUntil([&] { return logged("registered ") == 1; }));
  EXPECT_EQ(property("Status"), "NeedsAttention");
  EXPECT_EQ(tooltipText(), "Tidewhistle / MIKROFON FEHLT · Beta");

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
