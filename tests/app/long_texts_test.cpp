// Texts from the service of any length reach the window cut to what a label
// lays out at once, and the sidebar and a section page hold a bounded number
// of buttons.
// Whole, a two-megabyte section title or a four-megabyte error text froze the
// window for many seconds while GTK measured it.
#include <glib.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/gtk_text.h"
#include "desktop.h"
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

// The values of a form post, decoded.
httplib::Params formValues(const std::string& body) {
  httplib::Params values;
  httplib::detail::parse_query_text(body, values);
  return values;
}

// One value of a decoded post, compared without printing megabytes.
void expectSent(const httplib::Params& sent, const std::string& name, const std::string& value) {
  SCOPED_TRACE(name);
  ASSERT_EQ(sent.count(name), 1U);
  const std::string& got = sent.find(name)->second;
  EXPECT_EQ(got.size(), value.size());
  EXPECT_TRUE(got == value) << "starts " << ::testing::PrintToString(got.substr(0, 40));
}

// A value the form's controls cannot hold as they came: more characters than
// a single-line entry keeps, half a megabyte of lines, zero bytes. Each control
// shows at most the start of its value, and the untouched form sends every
// value as it came; an edited control sends what it shows.
TEST_F(LongTexts, FormValuesGoOutAsTheyCameUntilEdited) {
  struct Case {
    const char* name;
    const char* type;
    std::string json;   // as the service writes it
    std::string value;  // as it is decoded
  };
  // Half a megabyte: the test service compresses its replies, slowly.
  std::string lines;
  std::string linesJSON;
  for (int i = 0; lines.size() < (512U << 10); ++i) {
    const std::string line = "Zeile " + std::to_string(i) + ": Wartung über Nacht";
    lines += line + "\n";
    linesJSON += line + "\\n";
  }
  const std::vector<Case> cases = {
      {"lang", "text", umlauts(70000), umlauts(70000)},
      {"notiz", "multiline", linesJSON, lines},
      {"null", "text", "a\\u0000b", std::string("a\0b", 3)},
      {"zeilen", "text", "eins\\tzwei\\ndrei ", "eins\tzwei\ndrei "},
      {"wahl", "select", "a\\u0000b", std::string("a\0b", 3)},
  };
  std::string fields;
  for (const Case& c : cases) {
    if (!fields.empty()) fields += ",";
    fields += R"({"name":")" + std::string(c.name) + R"(","label":")" + c.name + R"(","type":")" +
              c.type + R"(","value":")" + c.json + R"(")";
    if (std::string_view(c.type) == "select") {
      fields +=
          R"(,"options":[{"value":"a","label":"A"},{"value":")" + c.json + R"(","label":"Null"}])";
    }
    fields += "}";
  }
  showActions(R"([{"id":"f","label":"Werte","kind":"post","endpoint":")" +
              ep.url("/dash/save.php") + R"(","fields":[)" + fields + "]}]");
  openForm("Werte");

  for (const char* name : {"lang", "notiz"}) {
    SCOPED_TRACE(name);
    const std::string shown = textOf(controlAfter(name));
    EXPECT_LE(g_utf8_strlen(shown.c_str(), -1), static_cast<glong>(kMessage));
    EXPECT_TRUE(shown.ends_with("…"));
  }
  EXPECT_TRUE(textOf(controlAfter("notiz")).starts_with("Zeile 0: Wartung über Nacht\nZeile 1:"));

  click(pageBox(), "Ausführen");
  ASSERT_TRUE(pumpUntil([&] { return ep.count() == 1; }));
  auto sent = formValues(ep.posts()[0].body);
  for (const Case& c : cases) expectSent(sent, c.name, c.value);

  // Edited, a control sends what it shows; the others still go out whole.
  gtk_entry_set_text(GTK_ENTRY(controlAfter("lang")), "neu");
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(controlAfter("notiz")));
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  gtk_text_buffer_insert(buffer, &end, " ergänzt", -1);
  const std::string edited = textOf(controlAfter("notiz"));
  ASSERT_TRUE(edited.ends_with("… ergänzt"));
  ASSERT_TRUE(pumpUntil([&] { return textOf(formStatus()) == "Gespeichert."; }));
  click(pageBox(), "Ausführen");
  ASSERT_TRUE(pumpUntil([&] { return ep.count() == 2; }));
  sent = formValues(ep.posts()[1].body);
  expectSent(sent, "lang", "neu");
  expectSent(sent, "notiz", edited);
  for (const Case& c : cases) {
    if (c.name != std::string_view("lang") && c.name != std::string_view("notiz")) {
      expectSent(sent, c.name, c.value);
    }
  }
}

// Hands the window the keyboard focus as the display server would, then
// focuses the widget: key presses that follow, without the main loop running
// in between, reach it whatever else happens on the shared display.
void focusForKeys(GtkWidget* window, GtkWidget* w) {
  GdkEvent* ev = gdk_event_new(GDK_FOCUS_CHANGE);
  ev->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  ev->focus_change.send_event = TRUE;
  ev->focus_change.in = TRUE;
  gdk_event_set_device(
      ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(gtk_widget_get_display(window))));
  gtk_main_do_event(ev);
  gdk_event_free(ev);
  gtk_widget_grab_focus(w);
}

// The text of the chosen row of an option list; "" with none.
std::string chosenText(GtkWidget* list) {
  GtkTreeModel* model = nullptr;
  GtkTreeIter iter;
  if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(list)), &model,
                                       &iter)) {
    return "";
  }
  gchar* text = nullptr;
  gtk_tree_model_get(model, &iter, 0, &text, -1);
  return tw::app::cstrOwned(text);
}

// A select of 10,000 options, as many as a reply's list may hold: the page
// comes (a combo box took minutes for it), the field's own option is chosen,
// the keyboard moves the choice, and the chosen option's value is sent. A
// field whose value matches no option sends none, also once focused.
TEST_F(LongTexts, ASelectOfManyOptionsIsAListTheKeysMoveThrough) {
  std::string options;
  for (int i = 0; i < 10000; ++i) {
    if (i) options += ",";
    options += R"({"value":"v)" + std::to_string(i) + R"(","label":"Option )" + std::to_string(i) +
               R"("})";
  }
  showActions(R"([{"id":"f","label":"Auswahl","kind":"post","endpoint":")" +
              ep.url("/dash/save.php") + R"(","fields":[)" +
              R"({"name":"s","label":"Viele","type":"select","value":"v5000","options":[)" +
              options + "]}," +
              R"({"name":"t","label":"Fremd","type":"select","value":"x","options":[)" + options +
              "]}]}]");
  openForm("Auswahl");
  GtkWidget* list = findFirst(controlAfter("Viele"), GTK_TYPE_TREE_VIEW);
  GtkWidget* other = findFirst(controlAfter("Fremd"), GTK_TYPE_TREE_VIEW);
  ASSERT_NE(list, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(chosenText(list), "Option 5000");
  EXPECT_EQ(chosenText(other), "");

  focusForKeys(app.win, list);
  ASSERT_TRUE(pressKey(app.win, GDK_KEY_Down, GdkModifierType(0)));
  EXPECT_EQ(chosenText(list), "Option 5001");
  ASSERT_TRUE(pressKey(app.win, GDK_KEY_End, GdkModifierType(0)));
  EXPECT_EQ(chosenText(list), "Option 9999");
  focusForKeys(app.win, other);
  EXPECT_EQ(chosenText(other), "");

  click(pageBox(), "Ausführen");
  ASSERT_TRUE(pumpUntil([&] { return ep.count() == 1; }));
  const auto sent = formValues(ep.posts()[0].body);
  expectSent(sent, "s", "v9999");
  expectSent(sent, "t", "");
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
