// The window where room is short: the top bar's buttons keep their place
// whatever its texts say, and on a small screen the window fits and its key
// buttons stay within reach (in view, or a scroll away).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <ostream>
#include <string>
#include <vector>

#include "app/runtime/bridge.h"
#include "app/screens/status_line.h"
#include "app/voice_control/voice_switch.h"
#include "desktop.h"
#include "form_fixture.h"
#include "support/fake_whisper.h"

using namespace tw::test;

namespace {

struct Place {
  int x, y, w, h;
  bool operator==(const Place&) const = default;
};

void PrintTo(const Place& p, std::ostream* os) {
  *os << p.w << "×" << p.h << " at " << p.x << "," << p.y;
}

// Where w lies in its window.
Place placeOf(GtkWidget* w) {
  int x = 0;
  int y = 0;
  gtk_widget_translate_coordinates(w, gtk_widget_get_toplevel(w), 0, 0, &x, &y);
  return {x, y, gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w)};
}

// Counts the allocations a widget gets: a changed text is laid out once the
// box around the label has been given its place anew.
class Allocations {
 public:
  explicit Allocations(GtkWidget* w) : w_(w) {
    id_ = g_signal_connect(
        w, "size-allocate",
        G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer n) { ++*static_cast<int*>(n); }),
        &count_);
  }
  ~Allocations() { g_signal_handler_disconnect(w_, id_); }
  // Pumps until the widget was laid out after the last call.
  bool next() {
    const int seen = count_;
    return pumpUntil([&] { return count_ > seen; });
  }

 private:
  GtkWidget* w_;
  gulong id_ = 0;
  int count_ = 0;
};

// Scrolls every scrolled window around w so that w comes into view, as a user
// would; then says whether w lies whole inside the window and inside the
// visible part of each of those scrolled windows.
::testing::AssertionResult reachable(GtkWidget* w) {
  if (!w) return ::testing::AssertionFailure() << "missing";
  if (!gtk_widget_is_drawable(w)) return ::testing::AssertionFailure() << "not shown";
  std::vector<GtkWidget*> scrollers;
  for (GtkWidget* p = gtk_widget_get_parent(w); p; p = gtk_widget_get_parent(p)) {
    if (!GTK_IS_SCROLLED_WINDOW(p)) continue;
    scrollers.push_back(p);
    // Where w lies in the scrolled content: where it shows in the view, plus
    // how far the view is scrolled.
    int x = 0;
    int y = 0;
    gtk_widget_translate_coordinates(w, gtk_bin_get_child(GTK_BIN(p)), 0, 0, &x, &y);
    GtkAdjustment* h = gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(p));
    GtkAdjustment* v = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(p));
    x += static_cast<int>(gtk_adjustment_get_value(h));
    y += static_cast<int>(gtk_adjustment_get_value(v));
    gtk_adjustment_clamp_page(h, x, x + gtk_widget_get_allocated_width(w));
    gtk_adjustment_clamp_page(v, y, y + gtk_widget_get_allocated_height(w));
  }
  pumpFor(50ms);
  auto inside = [&](GtkWidget* area) {
    int x = 0;
    int y = 0;
    gtk_widget_translate_coordinates(w, area, 0, 0, &x, &y);
    return x >= 0 && y >= 0 &&
           x + gtk_widget_get_allocated_width(w) <= gtk_widget_get_allocated_width(area) &&
           y + gtk_widget_get_allocated_height(w) <= gtk_widget_get_allocated_height(area);
  };
  GtkWidget* win = gtk_widget_get_toplevel(w);
  if (!inside(win)) {
    return ::testing::AssertionFailure()
           << "outside the window (" << gtk_widget_get_allocated_width(win) << "×"
           << gtk_widget_get_allocated_height(win) << "): " << ::testing::PrintToString(placeOf(w));
  }
  for (GtkWidget* s : scrollers) {
    if (!inside(s)) return ::testing::AssertionFailure() << "scrolled out of view";
  }
  return ::testing::AssertionSuccess();
}

// --- the top bar --------------------------------------------------------------

struct BarCase {
  const char* name;
  int width;  // 0: the window as it opens
};

void PrintTo(const BarCase& c, std::ostream* os) {
  *os << c.name;
}

class TopBar : public WindowTest, public ::testing::WithParamInterface<BarCase> {};

// The texts that change in the top bar at their longest: a message cut to
// the status line's limit, a long device name in the voice label.
TEST_P(TopBar, TheButtonsKeepTheirPlaceWhateverTheTextsSay) {
  svc.scriptConnected();
  startApp(configFor("stored-token"));
  ASSERT_TRUE(waitForShell());
  GtkWidget* win = app.win;
  if (GetParam().width > 0) {
    gtk_window_resize(GTK_WINDOW(win), GetParam().width, 600);
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_allocated_width(win) == GetParam().width; }));
  }
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_allocated_width(app.shell.clipBtn) > 1; }));
  pumpFor(100ms);

  // There from the start, empty: the first message takes a place that is
  // already there.
  ASSERT_NE(app.shell.status, nullptr);
  EXPECT_EQ(textOf(app.shell.status), "");
  EXPECT_TRUE(gtk_widget_get_visible(app.shell.status));

  const std::vector<GtkWidget*> buttons = {findButton(app.shell.topbar, "Mikrofon"),
                                           findButton(app.shell.topbar, "Sprachsteuerung"),
                                           app.shell.clipBtn};
  auto places = [&] {
    std::vector<Place> out;
    for (GtkWidget* b : buttons) out.push_back(placeOf(b));
    out.push_back(placeOf(app.shell.content));  // the bar's height shows in the content's place
    out.push_back({0, 0, gtk_widget_get_allocated_width(win), 0});
    return out;
  };
  const auto before = places();
  for (GtkWidget* b : buttons) {
    ASSERT_NE(b, nullptr);
    EXPECT_LE(placeOf(b).x + placeOf(b).w, gtk_widget_get_allocated_width(win)) << textOf(b);
  }

  std::string message = "Clip fehlgeschlagen:";
  while (message.size() < 3000) message += " Zeitüberschreitung beim Dienst";
  {
    Allocations laidOut(app.shell.topbar);
    tw::app::setStatusLine(app, message, true);
    ASSERT_TRUE(laidOut.next());
  }
  pumpFor(100ms);
  EXPECT_EQ(places(), before) << "after the status line's first message";
  const std::string shown = textOf(app.shell.status);
  EXPECT_TRUE(shown.starts_with("Clip fehlgeschlagen: Zeitüberschreitung")) << shown;
  EXPECT_TRUE(tw::app::cstrOwned(gtk_widget_get_tooltip_text(app.shell.status)) == shown)
      << "the whole message is in the tooltip";

  const std::string device =
      "MIKROFON GETRENNT · Bench USB Microphone Analog Mono (Front Headphone Jack, Rear Line In)";
  {
    Allocations laidOut(app.shell.topbar);
    tw::app::setVoiceLabel(app, device);
    ASSERT_TRUE(laidOut.next());
  }
  pumpFor(100ms);
  EXPECT_EQ(places(), before) << "after a long voice label";
  EXPECT_EQ(textOf(app.shell.voiceStatus), device);
  EXPECT_EQ(tw::app::cstrOwned(gtk_widget_get_tooltip_text(app.shell.voiceStatus)), device);

  {
    Allocations laidOut(app.shell.topbar);
    tw::app::setStatusLine(app, "Clip erstellt", false);
    ASSERT_TRUE(laidOut.next());
  }
  pumpFor(100ms);
  EXPECT_EQ(places(), before) << "after a short message";
}

INSTANTIATE_TEST_SUITE_P(Widths, TopBar,
                         ::testing::Values(BarCase{"AsOpened", 0}, BarCase{"Narrow", 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- small screens ------------------------------------------------------------

struct ScreenCase {
  const char* name;
  int width, height;
};

void PrintTo(const ScreenCase& c, std::ostream* os) {
  *os << c.width << "×" << c.height;
}

// The window alone on a screen of the given size: a private X server, whose
// screen is this size, before GTK starts.
class SmallScreen : public WindowTest, public ::testing::WithParamInterface<ScreenCase> {
 protected:
  SmallScreen()
      : desktop(std::to_string(GetParam().width) + "x" + std::to_string(GetParam().height) +
                "x24") {}
  void SetUp() override {
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    WindowTest::SetUp();
  }

  // The window fits the screen with room to spare for a title bar (GNOME's
  // is some 37 px) and a panel (Plasma's is 44 px).
  void expectWindowFits() {
    const int w = gtk_widget_get_allocated_width(app.win);
    const int h = gtk_widget_get_allocated_height(app.win);
    EXPECT_LE(w, GetParam().width);
    EXPECT_LE(h + 37 + 44, GetParam().height) << w << "×" << h;
  }

  PrivateDesktop desktop;
  FakeWhisper whisper;
};

TEST_P(SmallScreen, TheWindowFitsAndItsButtonsStayWithinReach) {
  whisper.Set("DEVICES", "0=Studio-Mikrofon (USB);1=Headset-Mikrofon;2=Webcam-Mikrofon");
  std::string fields;
  for (int i = 1; i <= 30; ++i) {
    if (i > 1) fields += ",";
    fields += R"({"name":"f)" + std::to_string(i) + R"(","label":"Feld )" + std::to_string(i) +
              R"(","type":")" + (i % 3 == 0 ? "multiline" : "text") + R"("})";
  }
  svc.on("redeem", okJSON(R"("token":"tok-klein")"));
  svc.scriptConnected();
  svc.on("section:overview",
         Reply{200, overviewWith(R"([{"id":"lang","label":"Langes Formular","kind":"post",)"
                                 R"("endpoint":")" +
                                 svc.url() + R"(/dash/save.php","fields":[)" + fields + "]}]")});
  startApp(configFor());

  // Pairing.
  GtkWidget* pairBtn = findButton(root(), "Desktop koppeln");
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(app.win); }));
  pumpFor(100ms);
  if (GetParam().width >= 1600) {
    // Where the screen has the room, the window opens at its own size.
    EXPECT_EQ(gtk_widget_get_allocated_width(app.win), 1280);
    EXPECT_EQ(gtk_widget_get_allocated_height(app.win), 800);
  }
  expectWindowFits();
  EXPECT_TRUE(reachable(pairBtn)) << "Desktop koppeln";
  GtkWidget* entry = findFirst(root(), GTK_TYPE_ENTRY);
  ASSERT_NE(entry, nullptr);
  gtk_entry_set_text(GTK_ENTRY(entry), "CODE-1");
  gtk_button_clicked(GTK_BUTTON(pairBtn));
  ASSERT_TRUE(waitForShell());
  pumpFor(100ms);
  expectWindowFits();
  for (const char* text : {"Mikrofon", "Sprachsteuerung", "✂ CLIP ERSTELLEN"}) {
    EXPECT_TRUE(reachable(findButton(app.shell.topbar, text))) << text;
  }

  // A long form.
  gtk_button_clicked(GTK_BUTTON(findButton(app.shell.content, "Langes Formular")));
  ASSERT_TRUE(pumpUntil([&] { return findButton(app.shell.content, "Ausführen") != nullptr; }));
  pumpFor(100ms);
  expectWindowFits();
  EXPECT_TRUE(reachable(findButton(app.shell.content, "Ausführen"))) << "Ausführen";
  EXPECT_TRUE(reachable(app.shell.clipBtn)) << "the clip button, with the form open";

  // The microphone page.
  gtk_button_clicked(GTK_BUTTON(findButton(app.shell.topbar, "Mikrofon")));
  ASSERT_TRUE(pumpUntil([&] { return findLabel(app.shell.content, "AUFNAHMEGERÄT") != nullptr; }));
  pumpFor(100ms);
  expectWindowFits();
  for (const char* text : {"Mikrofon speichern", "Geräte neu suchen", "Beim Anmelden starten"}) {
    EXPECT_TRUE(reachable(findButton(app.shell.content, text))) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, SmallScreen,
                         ::testing::Values(ScreenCase{"Large1600x1000", 1600, 1000},
                                           ScreenCase{"Laptop1366x768", 1366, 768},
                                           ScreenCase{"Netbook1024x600", 1024, 600}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
