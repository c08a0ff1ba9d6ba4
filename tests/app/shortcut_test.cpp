// The clip key through the desktop portal's GlobalShortcuts, against a
// stand-in portal (tests/tools/fake_portal.cpp) on a private session bus, and
// the microphone page's "TASTENKÜRZEL" block with and without it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop.h"
#include "support/fake_whisper.h"

using namespace tw::test;

namespace {

const char* const kCommand = "gapplication action example.tidewhistle.Desktop clip";

class Shortcut : public DesktopTest {
 protected:
  // The stand-in portal with these options; false if it did not come up.
  bool startPortal(std::vector<std::string> options = {}) {
    options.insert(options.begin(), std::string(TW_BINARY_DIR) + "/tests/tw_fake_portal");
    options.push_back(desktop.dir() + "/portal.log");
    return desktop.startStandIn(options) > 0;
  }
  // The stand-in's log lines that begin with prefix.
  std::vector<std::string> logged(const std::string& prefix) const {
    std::vector<std::string> out;
    const std::string text = readFile(desktop.dir() + "/portal.log");
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      if (text.compare(at, prefix.size(), prefix) == 0) out.push_back(text.substr(at, nl - at));
    }
    return out;
  }
  // Plays the desktop's part: "Activate" or "Change", with its argument.
  void desktopDoes(const char* method, const std::string& arg) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "example.tidewhistle.Test", method, g_variant_new("(s)", arg.c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_object_unref(bus);
    EXPECT_NE(r, nullptr) << (error ? error->message : "");
    if (r) g_variant_unref(r);
    if (error) g_error_free(error);
  }
  void connectShell() {
    svc.scriptConnected(
        R"([{"id":"overview","title":"Übersicht"},{"id":"clips","title":"Clips"}])");
    startApplication(configFor("stored-token"));
    ASSERT_TRUE(waitForShell());
  }
  void openMicrophonePage() {
    gtk_button_clicked(GTK_BUTTON(findButton(app.shell.topbar, "Mikrofon")));
    ASSERT_TRUE(waitForLabel("TASTENKÜRZEL"));
  }
  GtkWidget* page() const { return app.shell.content; }

  FakeWhisper whisper;
};

TEST_F(Shortcut, ThePortalBindsTheClipKeyAndEachActivationMakesOneClip) {
  ASSERT_TRUE(startPortal());
  svc.on("execute:create_clip", okJSON(R"("message":"Clip eins")"));
  connectShell();
  ASSERT_TRUE(pumpUntil([&] { return logged("bind ").size() == 1; }));
  EXPECT_EQ(logged("bind ")[0].rfind("bind clip Clip erstellen CTRL+ALT+C parent=", 0), 0U)
      << logged("bind ")[0];
  EXPECT_EQ(logged("session ").size(), 1U);

  openMicrophonePage();
  ASSERT_TRUE(pumpUntil([&] { return findLabel(page(), "Clip erstellen: Ctrl+Alt+C"); }));
  // Version 1 cannot open the desktop's settings: the page says where the
  // key is changed. The command is not needed.
  EXPECT_EQ(findButton(page(), "Tastenkürzel ändern"), nullptr);
  EXPECT_NE(findLabel(page(),
                      "Ändern lässt sich das Tastenkürzel in den Tastatureinstellungen "
                      "deiner Arbeitsumgebung."),
            nullptr);
  EXPECT_EQ(findButton(page(), "Kopieren"), nullptr);

  // Each press of the key: one clip, as the D-Bus action makes it. Another
  // shortcut's id makes none.
  for (std::size_t clips : {1U, 2U}) {
    desktopDoes("Activate", "clip");
    ASSERT_TRUE(pumpUntil([&] { return svc.count("execute:create_clip") == clips; }));
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_sensitive(app.shell.clipBtn) == TRUE; }));
    EXPECT_EQ(svc.requests().back().params["source"], "desktop");
  }
  desktopDoes("Activate", "other");
  ASSERT_TRUE(settle());
  pumpFor(200ms);
  EXPECT_EQ(svc.count("execute:create_clip"), 2U);

  // A new key while the page is shown, and while another page is.
  desktopDoes("Change", "Meta+F9");
  ASSERT_TRUE(pumpUntil([&] { return findLabel(page(), "Clip erstellen: Meta+F9"); }));
  gtk_button_clicked(GTK_BUTTON(findButton(sidebarOf(app), "Clips")));
  desktopDoes("Change", "Ctrl+Shift+K");
  pumpFor(200ms);
  openMicrophonePage();
  EXPECT_TRUE(pumpUntil([&] { return findLabel(page(), "Clip erstellen: Ctrl+Shift+K"); }));
  // Bound once per run.
  EXPECT_EQ(logged("bind ").size(), 1U);
}

TEST_F(Shortcut, AVersionTwoPortalOpensTheDesktopsShortcutSettings) {
  ASSERT_TRUE(startPortal({"--version", "2"}));
  connectShell();
  ASSERT_TRUE(pumpUntil([&] { return logged("bind ").size() == 1; }));
  openMicrophonePage();
  ASSERT_TRUE(pumpUntil([&] { return findButton(page(), "Tastenkürzel ändern"); }));
  gtk_button_clicked(GTK_BUTTON(findButton(page(), "Tastenkürzel ändern")));
  ASSERT_TRUE(pumpUntil([&] { return logged("configure ").size() == 1; }));
  EXPECT_EQ(logged("configure ")[0].substr(10), logged("session ")[0].substr(8));
}

// No portal, or one that refuses: the page says how to bind the command in
// the desktop's keyboard settings, and "Kopieren" puts it on the clipboard.
class WithoutPortal : public Shortcut, public ::testing::WithParamInterface<bool> {};

TEST_P(WithoutPortal, ThePageShowsTheCommandToBind) {
  const bool refusing = GetParam();
  if (refusing) {
    ASSERT_TRUE(startPortal({"--refuse"}));
  }
  connectShell();
  if (refusing) {
    ASSERT_TRUE(pumpUntil([&] { return logged("refused ").size() == 1; }));
    ASSERT_TRUE(settle());
    pumpFor(300ms);
    EXPECT_TRUE(logged("bind ").empty());
  }
  openMicrophonePage();
  EXPECT_NE(findLabelStartingWith(page(),
                                  "Lege in den Tastatureinstellungen deiner "
                                  "Arbeitsumgebung ein eigenes Tastenkürzel"),
            nullptr);
  GtkWidget* command = findLabel(page(), kCommand);
  ASSERT_NE(command, nullptr);
  EXPECT_TRUE(gtk_label_get_selectable(GTK_LABEL(command)));
  EXPECT_EQ(findButton(page(), "Tastenkürzel ändern"), nullptr);

  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "vorher", -1);
  gtk_button_clicked(GTK_BUTTON(findButton(page(), "Kopieren")));
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  EXPECT_STREQ(text, kCommand);
  g_free(text);
  EXPECT_EQ(textOf(app.shell.status), "Befehl in die Zwischenablage kopiert");
}

INSTANTIATE_TEST_SUITE_P(NoneOrRefusing, WithoutPortal, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Refusing" : "None"; });

}  // namespace
