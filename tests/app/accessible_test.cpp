// What assistive technology reads of a form: every control is named by its
// caption and related to it, through GTK's accessibility objects (the ones
// the AT-SPI bridge hands to a screen reader).
#include <atk/atk.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/runtime/gtk_text.h"
#include "desktop.h"
#include "form_fixture.h"
#include "support/fake_whisper.h"

using namespace tw::test;

namespace {

// The control itself below what the page packs after its caption (a file
// field's row, a long select's scrolled list).
GtkWidget* controlIn(GtkWidget* placed) {
  for (GtkWidget* w : descendants(placed)) {
    if (GTK_IS_ENTRY(w) || GTK_IS_TEXT_VIEW(w) || GTK_IS_COMBO_BOX(w) || GTK_IS_TREE_VIEW(w) ||
        GTK_IS_CHECK_BUTTON(w)) {
      return w;
    }
  }
  return nullptr;
}

std::string accessibleName(GtkWidget* w) {
  const char* name = atk_object_get_name(gtk_widget_get_accessible(w));
  return name ? name : "";
}

// Whether the control's accessible object is labelled by the caption's.
bool labelledBy(GtkWidget* control, GtkWidget* caption) {
  AtkRelationSet* set = atk_object_ref_relation_set(gtk_widget_get_accessible(control));
  AtkRelation* rel = atk_relation_set_get_relation_by_type(set, ATK_RELATION_LABELLED_BY);
  bool found = false;
  if (rel) {
    GPtrArray* targets = atk_relation_get_target(rel);
    for (guint i = 0; i < targets->len; ++i) {
      if (g_ptr_array_index(targets, i) == gtk_widget_get_accessible(caption)) found = true;
    }
  }
  g_object_unref(set);
  return found;
}

// A form with a control of every kind; the captions name them.
std::string everyControl(const EndpointServer& ep) {
  std::string many;
  for (int i = 0; i < 60; ++i) {
    many += std::string(i ? "," : "") + R"({"value":")" + std::to_string(i) +
            R"(","label":"Spiel )" + std::to_string(i) + R"("})";
  }
  return R"([{"id":"f","label":"Stream einrichten","kind":"post","endpoint":")" +
         ep.url("/dash/save.php") + R"(","multipart":true,"fields":[)" +
         R"({"name":"title","label":"Streamtitel","type":"text","value":"Abend"},)" +
         R"({"name":"notes","label":"Notizen","type":"multiline"},)" +
         R"({"name":"cat","label":"Kategorie","type":"select","value":"b",)" +
         R"("options":[{"value":"a","label":"Plaudern"},{"value":"b","label":"Spiele"}]},)" +
         R"({"name":"game","label":"Spiel","type":"select","options":[)" + many + R"(]},)" +
         R"({"name":"public","label":"Öffentlich","type":"bool","value":true},)" +
         R"({"name":"thumb","label":"Vorschaubild","type":"file"},)" +
         R"({"name":"banner","label":"Banner","type":"file"},)" +
         R"({"name":"n","label":"Anzahl","type":"number","value":3}]}])";
}
const std::vector<std::string> kCaptions = {"Streamtitel", "Notizen",      "Kategorie", "Spiel",
                                            "Öffentlich",  "Vorschaubild", "Banner",    "Anzahl"};

class AccessibleNames : public ActionTest {};

TEST_F(AccessibleNames, EveryFormControlIsNamedByItsCaption) {
  showActions(everyControl(ep));
  openForm("Stream einrichten");
  for (const std::string& caption : kCaptions) {
    SCOPED_TRACE(caption);
    GtkWidget* label = findLabel(pageBox(), caption);
    ASSERT_NE(label, nullptr);
    GtkWidget* control = controlIn(controlAfter(caption));
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(accessibleName(control), caption) << G_OBJECT_TYPE_NAME(control);
    EXPECT_TRUE(labelledBy(control, label)) << G_OBJECT_TYPE_NAME(control);
  }
  // A file field's button names its field, for the ear and in its tooltip.
  for (const std::string caption : {"Vorschaubild", "Banner"}) {
    GtkWidget* pick = findButton(controlAfter(caption), "Datei wählen");
    ASSERT_NE(pick, nullptr) << caption;
    EXPECT_EQ(accessibleName(pick), "Datei wählen: " + caption);
    EXPECT_EQ(tw::app::cstrOwned(gtk_widget_get_tooltip_text(pick)), "Datei wählen: " + caption);
  }
}

TEST_F(AccessibleNames, TheMicrophonePageNamesItsControls) {
  FakeWhisper whisper;
  whisper.Set("DEVICES", "0=Studio-Mikrofon (USB);1=Headset-Mikrofon");
  showActions("[]");
  click(app.shell.topbar, "Mikrofon");
  GtkWidget* caption = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    caption = findLabel(app.shell.content, "AUFNAHMEGERÄT");
    return caption != nullptr;
  }));
  GtkWidget* combo = findFirst(app.shell.content, GTK_TYPE_COMBO_BOX);
  ASSERT_NE(combo, nullptr);
  // Named by its caption, not by the device it shows.
  EXPECT_EQ(accessibleName(combo), "AUFNAHMEGERÄT");
  EXPECT_TRUE(labelledBy(combo, caption));
  // The check boxes are named by their own text.
  for (const char* text : {"Im Hintergrund weiterlaufen", "Beim Anmelden starten"}) {
    GtkWidget* check = findButton(app.shell.content, text);
    ASSERT_NE(check, nullptr) << text;
    EXPECT_EQ(accessibleName(check), text);
  }
}

// The same form read as a screen reader reads it: over AT-SPI, from another
// process, through the accessibility bus of a private desktop session.
class AtSpiNames : public ActionTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    std::string launcher;
    for (const char* p :
         {"/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"}) {
      if (access(p, X_OK) == 0) launcher = p;
    }
    ASSERT_FALSE(launcher.empty()) << "at-spi2-core is not installed (scripts/bootstrap)";
    launcher_ = fork();
    if (launcher_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execl(launcher.c_str(), launcher.c_str(), "--launch-immediately",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(launcher_, 0);
    // GTK finds the accessibility bus once, when it starts: it must be up by then.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    bool up = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!up && std::chrono::steady_clock::now() < deadline) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
          G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      up = reply != nullptr;
      if (reply) g_variant_unref(reply);
      if (!up) g_usleep(100000);
    }
    g_object_unref(bus);
    ASSERT_TRUE(up) << "the accessibility bus did not come up";
    setenv("NO_AT_BRIDGE", "0", 1);
    ActionTest::SetUp();
  }
  void TearDown() override {
    ActionTest::TearDown();
    if (launcher_ > 0) {
      kill(launcher_, SIGTERM);
      waitpid(launcher_, nullptr, 0);
    }
  }

  // The controls the AT-SPI client sees in this process, one line each.
  std::vector<std::string> seenOverAtSpi() {
    const std::string script = std::string(TW_SOURCE_DIR) + "/tests/support/atspi-names";
    const std::string self = std::to_string(getpid());
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl(script.c_str(), script.c_str(), self.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    std::string text;
    int status = -1;
    // The answers come from this process's main loop: it runs meanwhile.
    const bool ended = pumpUntil(
        [&] {
          char buf[4096];
          for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
          return waitpid(pid, &status, WNOHANG) == pid;
        },
        30s);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    close(out[0]);
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  PrivateDesktop desktop;
  pid_t launcher_ = -1;
};

TEST_F(AtSpiNames, AScreenReaderHearsEveryCaption) {
  showActions(everyControl(ep));
  openForm("Stream einrichten");
  const auto seen = seenOverAtSpi();
  // Each control, named by its caption and labelled by it.
  std::set<std::string> named;
  for (const std::string& line : seen) {
    const auto a = line.find('\t');
    const auto b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string name = line.substr(a + 1, b - a - 1);
    if (line.substr(b + 1) == name) named.insert(name);
  }
  for (const std::string& caption : kCaptions) {
    EXPECT_TRUE(named.count(caption)) << caption << " in:\n" << testing::PrintToString(seen);
  }
  // The two "Datei wählen" buttons are told apart by their fields' captions.
  // Debian 12's AT-SPI names the role "push button", newer releases "button".
  std::set<std::string> fileButtons;
  for (const std::string& line : seen) {
    if (line.starts_with("push button\tDatei wählen") || line.starts_with("button\tDatei wählen")) {
      fileButtons.insert(line.substr(line.find('\t') + 1, line.rfind('\t') - line.find('\t') - 1));
    }
  }
  EXPECT_EQ(fileButtons,
            (std::set<std::string>{"Datei wählen: Vorschaubild", "Datei wählen: Banner"}))
      << testing::PrintToString(seen);
}

}  // namespace
