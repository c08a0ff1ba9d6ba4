// The window where room is short: the top bar's buttons keep their place
// whatever its texts say, and on a small screen the window fits and its key
// buttons stay within reach (in view, or a scroll away).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/gtk_text.h"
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

// The top bar's buttons, which must keep their place whatever its texts say.
std::vector<GtkWidget*> topBarButtons(const tw::app::Shell& shell) {
  return {findButton(shell.topbar, "Mikrofon"), findButton(shell.topbar, "Sprachsteuerung"),
          shell.clipBtn};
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

  const std::vector<GtkWidget*> buttons = topBarButtons(app.shell);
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

// How many bytes of the label's text its layout shows before the "…" that
// replaces the rest (the whole text when nothing is cut).
std::size_t shownBytes(GtkWidget* label) {
  PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(label));
  const std::size_t all = std::string_view(pango_layout_get_text(layout)).size();
  if (!pango_layout_is_ellipsized(layout)) return all;
  PangoLayoutIter* it = pango_layout_get_iter(layout);
  std::size_t shown = all;
  do {
    PangoLayoutRun* run = pango_layout_iter_get_run_readonly(it);
    if (run && (run->item->analysis.flags & PANGO_ANALYSIS_FLAG_IS_ELLIPSIS)) {
      shown = static_cast<std::size_t>(run->item->offset);
      break;
    }
  } while (pango_layout_iter_next_run(it));
  pango_layout_iter_free(it);
  return shown;
}

// At the narrowest width a 1024-px screen leaves (Plasma: 1008 px inside the
// frame), beside a long channel name, every state of the voice label is read
// whole from what its layout draws; the microphone's name and the channel
// give way, and the buttons stay where they are.
TEST_F(WindowTest, TheVoiceStateStaysWholeAtTheNarrowestWidth) {
  svc.scriptConnected(R"([{"id":"overview","title":"Übersicht"}])",
                      R"({"display_name":"Möwenfänger Live von der Nordseeküste bei Nacht"})");
  startApp(configFor("stored-token"));
  ASSERT_TRUE(waitForShell());
  GtkWidget* win = app.win;
  gtk_window_resize(GTK_WINDOW(win), 1008, 600);
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_allocated_width(win) == 1008; }))
      << gtk_widget_get_allocated_width(win);
  const std::vector<GtkWidget*> buttons = topBarButtons(app.shell);
  auto places = [&] {
    std::vector<Place> out;
    for (GtkWidget* b : buttons) out.push_back(placeOf(b));
    return out;
  };
  const std::string mic = " · Möwenfänger USB Microphone Analog Stereo (Front Headphone Jack)";
  const struct {
    std::string state, detail;
  } cases[] = {
      {"VOICE AUS", ""},        {"VOICE STARTET …", ""},    {"VOICE AKTIV", mic},
      {"MIKROFON BEREIT", mic}, {"MIKROFON GETRENNT", mic}, {"MIKROFON FEHLT", mic},
      {"VOICE FEHLT", ""},
  };
  std::vector<Place> before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    {
      Allocations laidOut(app.shell.topbar);
      tw::app::setVoiceLabel(app, c.state + c.detail);
      ASSERT_TRUE(laidOut.next());
    }
    pumpFor(50ms);
    EXPECT_GE(shownBytes(app.shell.voiceStatus), c.state.size())
        << std::string(textOf(app.shell.voiceStatus)).substr(0, shownBytes(app.shell.voiceStatus));
    EXPECT_EQ(tw::app::cstrOwned(gtk_widget_get_tooltip_text(app.shell.voiceStatus)),
              c.state + c.detail);
    if (before.empty()) before = places();
    EXPECT_EQ(places(), before);
    for (GtkWidget* b : buttons) {
      EXPECT_LE(placeOf(b).x + placeOf(b).w, gtk_widget_get_allocated_width(win)) << textOf(b);
    }
  }
  EXPECT_EQ(gtk_widget_get_allocated_width(win), 1008);
  // The long texts did give way: the channel shows less than its name.
  GtkWidget* channel =
      findLabel(app.shell.topbar, "Möwenfänger Live von der Nordseeküste bei Nacht");
  ASSERT_NE(channel, nullptr);
  EXPECT_TRUE(pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(channel))));
}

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

// The wheel over the microphone list scrolls the page, as over any other
// part of it, and leaves the chosen microphone alone: a real wheel turn
// (XTest buttons 5) with the pointer on the list, on a screen where the page
// scrolls.
class Netbook : public WindowTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    WindowTest::SetUp();
  }
  PrivateDesktop desktop{"1024x600x24"};
  FakeWhisper whisper;
};

TEST_F(Netbook, WheelOverTheDeviceListScrollsThePageAndKeepsTheChoice) {
  whisper.Set("DEVICES", "0=Studio-Mikrofon (USB);1=Headset-Mikrofon;2=Webcam-Mikrofon");
  svc.scriptConnected();
  startApp(configFor("stored-token"));
  ASSERT_TRUE(waitForShell());
  gtk_button_clicked(GTK_BUTTON(findButton(app.shell.topbar, "Mikrofon")));
  ASSERT_TRUE(pumpUntil([&] { return findLabel(app.shell.content, "AUFNAHMEGERÄT") != nullptr; }));
  pumpFor(200ms);
  GtkWidget* combo = findFirst(app.shell.content, GTK_TYPE_COMBO_BOX);
  ASSERT_NE(combo, nullptr);
  GtkWidget* page = gtk_widget_get_ancestor(combo, GTK_TYPE_SCROLLED_WINDOW);
  ASSERT_NE(page, nullptr);
  GtkAdjustment* v = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(page));
  ASSERT_GT(gtk_adjustment_get_upper(v), gtk_adjustment_get_page_size(v)) << "the page scrolls";
  const int chosen = gtk_combo_box_get_active(GTK_COMBO_BOX(combo));
  ASSERT_EQ(chosen, 0);
  const double top = gtk_adjustment_get_value(v);

  int x = 0;
  int y = 0;
  gdk_window_get_origin(gtk_widget_get_window(app.win), &x, &y);
  int cx = 0;
  int cy = 0;
  gtk_widget_translate_coordinates(combo, app.win, gtk_widget_get_allocated_width(combo) / 2,
                                   gtk_widget_get_allocated_height(combo) / 2, &cx, &cy);
  ASSERT_TRUE(wheelDownAt(x + cx, y + cy, 3));
  EXPECT_TRUE(pumpUntil([&] { return gtk_adjustment_get_value(v) > top; }))
      << "the page did not scroll";
  pumpFor(200ms);
  EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(combo)), chosen);
}

// The sidebar with more sections than a 600-px screen has room for scrolls,
// with a scroll bar that shows it does, down to its last section and its
// note.
TEST_F(Netbook, TheSidebarScrollsToItsLastSectionAndItsNote) {
  std::string sections = R"([{"id":"overview","title":"Übersicht"})";
  for (int i = 1; i <= 14; ++i) {
    sections +=
        R"(,{"id":"s)" + std::to_string(i) + R"(","title":"Bereich )" + std::to_string(i) + R"("})";
  }
  svc.scriptConnected(sections + "]");
  startApp(configFor("stored-token"));
  ASSERT_TRUE(waitForShell());
  pumpFor(200ms);
  GtkWidget* last = findButton(app.root, "Bereich 14");
  GtkWidget* note = findLabelStartingWith(app.root, "Audio bleibt lokal");
  ASSERT_NE(last, nullptr);
  ASSERT_NE(note, nullptr);
  GtkWidget* side = gtk_widget_get_ancestor(last, GTK_TYPE_SCROLLED_WINDOW);
  ASSERT_NE(side, nullptr);
  GtkAdjustment* v = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(side));
  EXPECT_GT(gtk_adjustment_get_upper(v), gtk_adjustment_get_page_size(v));
  EXPECT_TRUE(gtk_widget_get_mapped(gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(side))));
  EXPECT_FALSE(gtk_scrolled_window_get_overlay_scrolling(GTK_SCROLLED_WINDOW(side)));
  EXPECT_TRUE(reachable(last)) << "Bereich 14";
  EXPECT_TRUE(reachable(note)) << "the note at the column's foot";
  // The scroll bar's width comes out of the window's, not on top of it.
  EXPECT_LE(gtk_widget_get_allocated_width(app.win), 1024 - 16);
}

INSTANTIATE_TEST_SUITE_P(Screens, SmallScreen,
                         ::testing::Values(ScreenCase{"Large1600x1000", 1600, 1000},
                                           ScreenCase{"Laptop1366x768", 1366, 768},
                                           ScreenCase{"Netbook1024x600", 1024, 600}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
