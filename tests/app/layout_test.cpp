// The top bar's buttons keep their place whatever its texts say.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <ostream>
#include <string>
#include <vector>

#include "app/bridge.h"
#include "app/status_line.h"
#include "app/voice_switch.h"
#include "harness.h"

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

}  // namespace
