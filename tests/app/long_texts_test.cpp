// Texts from the service of any length reach the window cut to what a label
// lays out at once, and the sidebar and a section page hold a bounded number
// of buttons.
// Whole, a two-megabyte section title or a four-megabyte error text froze the
// window for many seconds while GTK measured it.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/bridge.h"
#include "form_fixture.h"

using namespace tw::test;

namespace {

constexpr std::size_t kTitle = 200;     // titles, buttons, captions, menu entries
constexpr std::size_t kMessage = 1000;  // descriptions, messages, error and status texts
constexpr std::size_t kSidebar = 200;   // section buttons
constexpr std::size_t kActions = 200;   // action buttons of a section

// n characters of two bytes each, so that a cut through a character shows.
std::string umlauts(std::size_t n) {
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) s += "ü";
  return s;
}

// Well over both limits.
const std::string kLong = umlauts(5000);

std::string labelOf(GtkWidget* w) {
  return w ? textOf(w) : std::string("(missing)");
}

// The text as a cut leaves it: `limit` characters, starting with `start`,
// ending in "…", well-formed.
void expectCut(const std::string& shown, std::string_view start, std::size_t limit) {
  SCOPED_TRACE(shown.substr(0, 60));
  EXPECT_TRUE(g_utf8_validate(shown.c_str(), -1, nullptr));
  EXPECT_EQ(g_utf8_strlen(shown.c_str(), -1), static_cast<glong>(limit));
  EXPECT_TRUE(shown.starts_with(start));
  EXPECT_TRUE(shown.ends_with("ü…"));
}

std::string sections(int n) {
  std::string s = R"([{"id":"overview","title":")" + kLong + R"("})";
  for (int i = 1; i < n; ++i) {
    s +=
        R"(,{"id":"s)" + std::to_string(i) + R"(","title":"Bereich )" + std::to_string(i) + R"("})";
  }
  return s + "]";
}

class LongTexts : public ActionTest {};

TEST_F(LongTexts, TheShellCutsItsTextsAndBoundsItsLists) {
  svc.scriptConnected(sections(300), R"({"display_name":")" + kLong + R"("})");
  std::string actions = R"([{"id":"a","label":")" + kLong + R"(","kind":"post","endpoint":")" +
                        ep.url("/dash/go.php") + R"("})";
  for (int i = 1; i < 300; ++i) {
    actions += R"(,{"id":"a)" + std::to_string(i) + R"(","label":"Aktion )" + std::to_string(i) +
               R"(","kind":"refresh"})";
  }
  svc.on("section:overview",
         Reply{200, sectionJSON("overview", kLong, kLong, R"({"followers":1200})", actions + "]")});
  svc.on("section:s1", failJSON(200, kLong));
  svc.on("flash", okJSON(R"("flash":{"message":")" + kLong + R"("})"));
  startApp(configFor("stored-token"));
  ASSERT_TRUE(waitForShell());

  const auto nav = buttonTexts(sidebarOf(app));
  ASSERT_EQ(nav.size(), kSidebar);
  expectCut(nav.front(), "üü", kTitle);
  EXPECT_EQ(nav.back(), "Bereich " + std::to_string(kSidebar - 1));
  // The sidebar scrolls; the window keeps to the screen.
  pumpFor(100ms);
  EXPECT_LE(gtk_widget_get_allocated_height(app.win), 1080);
  GtkWidget* channel = nullptr;
  for (GtkWidget* w : descendants(app.shell.topbar)) {
    if (GTK_IS_LABEL(w) && hasClass(w, "status")) channel = w;
  }
  expectCut(labelOf(channel), "üü", kTitle);

  // The page: title, description, the action's button.
  const auto texts = labelTexts(app.shell.content);
  ASSERT_GE(texts.size(), 2U);
  expectCut(texts[0], "üü", kTitle);
  expectCut(texts[1], "üü", kMessage);
  const auto buttons = buttonTexts(app.shell.content);
  ASSERT_EQ(buttons.size(), kActions);
  expectCut(buttons.front(), "üü", kTitle);
  EXPECT_EQ(buttons.back(), "Aktion " + std::to_string(kActions - 1));

  // A message in the status line.
  gtk_button_clicked(GTK_BUTTON(findButton(app.shell.content, buttons.front())));
  ASSERT_TRUE(pumpUntil([&] { return labelOf(app.shell.status).starts_with("üü"); }));
  expectCut(labelOf(app.shell.status), "üü", kMessage);

  // The service's error text on the error page.
  gtk_button_clicked(GTK_BUTTON(findButton(sidebarOf(app), "Bereich 1")));
  GtkWidget* error = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    error = findLabelStartingWith(app.shell.content, "Bereich konnte nicht geladen werden: ");
    return error != nullptr;
  }));
  expectCut(textOf(error), "Bereich konnte nicht geladen werden: üü", kMessage);
}

TEST_F(LongTexts, TheFormPageCutsItsTexts) {
  showActions(R"([{"id":"f","label":")" + kLong + R"(","kind":"post","endpoint":")" +
              ep.url("/dash/save.php") + R"(","confirm":")" + kLong + R"(","fields":[)" +
              R"({"name":"s","label":")" + kLong + R"(","type":"select","value":"1",)" +
              R"("options":[{"value":"1","label":")" + kLong + R"("}]}]}])");
  svc.on("flash", okJSON(R"("flash":{"message":")" + kLong + R"("})"));
  const std::string button = buttonTexts(app.shell.content).at(0);
  openForm(button);
  const auto texts = labelTexts(pageBox());
  ASSERT_GE(texts.size(), 3U);
  expectCut(texts[0], "üü", kTitle);    // the action's label as the title
  expectCut(texts[1], "üü", kMessage);  // the warning
  expectCut(texts[2], "üü", kTitle);    // the field's caption
  GtkWidget* combo = findFirst(pageBox(), GTK_TYPE_COMBO_BOX_TEXT);
  ASSERT_NE(combo, nullptr);
  expectCut(tw::app::cstrOwned(gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo))), "üü",
            kTitle);
  // The value sent is the option's own, whatever its label shows.
  EXPECT_STREQ(gtk_combo_box_get_active_id(GTK_COMBO_BOX(combo)), "1");

  click(pageBox(), "Ausführen");
  ASSERT_TRUE(pumpUntil([&] { return labelOf(formStatus()).starts_with("üü"); }));
  expectCut(labelOf(formStatus()), "üü", kMessage);
}

TEST_F(LongTexts, PairingAndConnectErrorsAreCut) {
  svc.on("redeem", failJSON(200, kLong));
  startApp(configFor());
  gtk_entry_set_text(GTK_ENTRY(findFirst(root(), GTK_TYPE_ENTRY)), "CODE");
  gtk_button_clicked(GTK_BUTTON(findButton(root(), "Desktop koppeln")));
  GtkWidget* error = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    error = findLabelStartingWith(root(), "Kopplung fehlgeschlagen: ü");
    return error != nullptr;
  }));
  expectCut(textOf(error), "Kopplung fehlgeschlagen: üü", kMessage);

  // Redeemed, but the session fails with the service's long text: the
  // connect error screen.
  svc.on("redeem", okJSON(R"("token":"neu")"));
  svc.on("session", failJSON(502, kLong));
  gtk_button_clicked(GTK_BUTTON(findButton(root(), "Desktop koppeln")));
  ASSERT_TRUE(pumpUntil([&] {
    error = findLabelStartingWith(root(), "Verbindung fehlgeschlagen: ");
    return error != nullptr;
  }));
  expectCut(textOf(error), "Verbindung fehlgeschlagen: HTTP 502: üü", kMessage);
}

}  // namespace
