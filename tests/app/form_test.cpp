// The form page of an action: its layout, one control per field type with its
// initial state and the value it sends, the warning page, going back, running
// again, and outcomes that arrive after the page is gone.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/runtime/gtk_text.h"
#include "app/runtime/widgets.h"
#include "app/screens/action_buttons.h"
#include "form_fixture.h"

using namespace tw::test;

namespace {

class Form : public ActionTest {
 protected:
  // Builds one action whose fields cover the control types and their odd inputs: a bool given as
  // number, boolean, text or not at all, a select value outside its options, a type in the wrong
  // case, a missing type, a repeated name, and a hidden "t" that clashes with the field "t". The
  // endpoint is inserted at run time because the server's port is chosen when it binds.
  std::string settingsAction() {
    return std::string(R"([{"id":"f","label":"Einstellungen","kind":"post","endpoint":")") +
           ep.url("/dash/save.php") +
           R"(","hidden":{"mode":"x","t":"versteckt"},"fields":[)"
           R"({"name":"b1","label":"Bool Zahl","type":"bool","value":1},)"
           R"({"name":"b2","label":"Bool wahr","type":"bool","value":true},)"
           R"({"name":"b3","label":"Bool Text 1","type":"bool","value":"1"},)"
           R"({"name":"b4","label":"Bool Text true","type":"bool","value":"true"},)"
           R"({"name":"b5","label":"Bool leer","type":"bool"},)"
           R"({"name":"s1","label":"Auswahl Zahl","type":"select","value":3,)"
           R"("options":[{"value":"1","label":"Eins"},{"value":"3","label":"Drei"}]},)"
           R"({"name":"s2","label":"Auswahl fremd","type":"select","value":"9",)"
           R"("options":[{"value":"1","label":"Eins"},{"value":"2","label":"Zwei"}]},)"
           R"({"name":"m","label":"Notiz","type":"multiline","value":"Zeile 1\nZeile 2"},)"
           R"({"name":"a","label":"Liste","type":"text","value":[1,"a<b",{"z":1,"y":null}]},)"
           R"({"name":"B","label":"Gross","type":"Bool","value":true},)"
           R"({"name":"t","label":"Titel","value":"  Abend  ","required":true},)"
           R"({"name":"dup","label":"Erst","type":"text","value":"erst"},)"
           R"({"name":"dup","label":"Zweit","type":"text","value":"zweit"},)"
           R"({"name":"datei","label":"Datei","type":"file","value":"/home/user/.ssh/id_ed25519"}]}])";
  }
};

enum class Kind { Check, Combo, Text, Entry, FileEntry };

// One row of the table below: the caption that locates the control, the widget expected there and
// the state it must start in.
struct ControlCase {
  const char* caption;
  Kind kind;
  std::string initial;  // "1"/"0" for a check button, the active id, or the text
};

// A file field must be passed as its inner entry, not as the row around it, since the default
// branch reads the widget's own text. A combo box with nothing selected has a null id, which the
// table expects as an empty text.
std::string stateOf(GtkWidget* w, Kind kind) {
  switch (kind) {
    case Kind::Check:
      return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)) ? "1" : "0";
    case Kind::Combo:
      return tw::app::cstr(gtk_combo_box_get_active_id(GTK_COMBO_BOX(w)));
    default:
      return textOf(w);
  }
}

TEST_F(Form, EachControlStartsFromTheFieldAndSendsWhatItHolds) {
  showActions(settingsAction());
  openForm("Einstellungen");

  // The number 1, true and the text "1" switch a check button on; the text "true" and a missing
  // value leave it off. The value "9" is not among its options, so nothing is selected. "Bool"
  // with a capital letter is no bool type and gets an entry, where true reads "1". A list appears
  // as JSON with its keys sorted and "<" escaped.
  const std::vector<ControlCase> cases = {
      {"Bool Zahl", Kind::Check, "1"},
      {"Bool wahr", Kind::Check, "1"},
      {"Bool Text 1", Kind::Check, "1"},
      {"Bool Text true", Kind::Check, "0"},
      {"Bool leer", Kind::Check, "0"},
      {"Auswahl Zahl", Kind::Combo, "3"},
      {"Auswahl fremd", Kind::Combo, ""},
      {"Notiz", Kind::Text, "Zeile 1\nZeile 2"},
      {"Liste", Kind::Entry, R"([1,"a\u003cb",{"y":null,"z":1}])"},
      {"Gross", Kind::Entry, "1"},
      {"Titel", Kind::Entry, "  Abend  "},
      {"Erst", Kind::Entry, "erst"},
      {"Zweit", Kind::Entry, "zweit"},
      // A path from the service is never put into a file field.
      {"Datei", Kind::FileEntry, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caption);
    GtkWidget* caption = findLabel(app.shell.content, c.caption);
    ASSERT_NE(caption, nullptr);
    EXPECT_TRUE(hasClass(caption, "eyebrow"));
    GtkWidget* w = controlAfter(c.caption);
    ASSERT_NE(w, nullptr);
    switch (c.kind) {
      case Kind::Check:
        ASSERT_TRUE(GTK_IS_CHECK_BUTTON(w));
        EXPECT_EQ(textOf(w), "Aktiv");
        break;
      case Kind::Combo:
        ASSERT_TRUE(GTK_IS_COMBO_BOX_TEXT(w));
        break;
      case Kind::Text:
        ASSERT_TRUE(GTK_IS_TEXT_VIEW(w));
        EXPECT_EQ(gtk_text_view_get_wrap_mode(GTK_TEXT_VIEW(w)), GTK_WRAP_WORD);
        {
          int width = 0, height = 0;
          gtk_widget_get_size_request(w, &width, &height);
          // In GTK a size request of -1 means none was made: the width is left to the layout and
          // only the height is fixed.
          EXPECT_EQ(width, -1);
          EXPECT_EQ(height, 120);
        }
        break;
      case Kind::Entry:
        ASSERT_TRUE(GTK_IS_ENTRY(w));
        break;
      case Kind::FileEntry: {
        // A row: the entry takes the width, "Datei wählen" sits beside it.
        ASSERT_TRUE(GTK_IS_BOX(w));
        EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(w)), 8);
        GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
        ASSERT_EQ(g_list_length(kids), 2U);
        GtkWidget* entry = GTK_WIDGET(kids->data);
        GtkWidget* pick = GTK_WIDGET(kids->next->data);
        // Frees the list alone. The two widgets belong to the row and stay valid.
        g_list_free(kids);
        ASSERT_TRUE(GTK_IS_ENTRY(entry));
        gboolean expand = FALSE;
        // "expand" is a property of the box's packing, not of the entry, so it is read through the
        // container.
        gtk_container_child_get(GTK_CONTAINER(w), entry, "expand", &expand, nullptr);
        EXPECT_TRUE(expand);
        EXPECT_EQ(textOf(pick), "Datei wählen");
        EXPECT_TRUE(hasClass(pick, "btn-soft"));
        // From here w is the entry, because the state check after the switch reads text, which the
        // row does not have.
        w = entry;
        break;
      }
    }
    EXPECT_EQ(stateOf(w, c.kind), c.initial);
  }
  // The select's entries carry the option values as ids and labels as text.
  GtkWidget* combo = controlAfter("Auswahl Zahl");
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
  EXPECT_EQ(stateOf(combo, Kind::Combo), "1");
  // Index 1 is the option with the id "3". This also restores the initial choice, which the post
  // below expects as s1=3.
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 1);
  EXPECT_STREQ(gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo)), "Drei");

  click(app.shell.content, "Ausführen");
  // Checked without running the main loop in between: the text must already be set when the click
  // returns.
  EXPECT_EQ(textOf(formStatus()), "Aktion läuft …");
  ASSERT_TRUE(pumpUntil([&] { return textOf(formStatus()) == "Gespeichert."; }));
  EXPECT_TRUE(hasClass(formStatus(), "muted"));
  ASSERT_EQ(ep.count(), 1U);
  // In the expected body the names are in byte order, so "B" comes before "a". It also carries
  // "mode" from the hidden values and a "csrf" that no field supplies.
  auto post = ep.posts()[0];
  EXPECT_EQ(post.path, "/dash/save.php");
  EXPECT_EQ(post.contentType, "application/x-www-form-urlencoded");
  // The window was configured with a stored token, yet the post to the endpoint must carry no
  // Authorization header. httplib returns an empty text for a header that is absent.
  EXPECT_EQ(post.authorization, "");
  // Every control sends a value, the later "dup" wins, an entered value wins
  // over a hidden one, and texts are sent untrimmed.
  EXPECT_EQ(post.body,
            "B=1&a=%5B1%2C%22a%5Cu003cb%22%2C%7B%22y%22%3Anull%2C%22z%22%3A1%7D%5D"
            "&b1=1&b2=1&b3=1&b4=0&b5=0&csrf=c5rf&datei=&dup=zweit&m=Zeile+1%0AZeile+2"
            "&mode=x&s1=3&s2=&t=++Abend++");

  // Changed controls are read anew at the next run.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(controlAfter("Bool Zahl")), FALSE);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(controlAfter("Bool Text true")), TRUE);
  gtk_combo_box_set_active_id(GTK_COMBO_BOX(controlAfter("Auswahl fremd")), "2");
  tw::app::setBuffer(controlAfter("Notiz"), "Neu ä");
  gtk_entry_set_text(GTK_ENTRY(controlAfter("Titel")), "T&=");
  // controlAfter() returns the row for a file field, so the path is typed into the row's first
  // child.
  GtkWidget* row = controlAfter("Datei");
  GList* kids = gtk_container_get_children(GTK_CONTAINER(row));
  gtk_entry_set_text(GTK_ENTRY(kids->data), "/tmp/getippt.txt");
  g_list_free(kids);
  click(app.shell.content, "Ausführen");
  // The status label cannot mark the end here, as it already read "Gespeichert." before this
  // click. The server's count tells the second post from the first.
  ASSERT_TRUE(pumpUntil([&] { return ep.count() == 2; }));
  ASSERT_TRUE(settle());
  // Against the first body, b1 falls to 0, b4 rises to 1, s2 becomes 2, and the path, note and
  // title are new. "T&=" must arrive as T%26%3D so that it cannot split the pair, and "ä" as the
  // two UTF-8 bytes %C3%A4.
  EXPECT_EQ(ep.posts()[1].body,
            "B=1&a=%5B1%2C%22a%5Cu003cb%22%2C%7B%22y%22%3Anull%2C%22z%22%3A1%7D%5D"
            "&b1=0&b2=1&b3=1&b4=1&b5=0&csrf=c5rf&datei=%2Ftmp%2Fgetippt.txt&dup=zweit"
            "&m=Neu+%C3%A4&mode=x&s1=3&s2=2&t=T%26%3D");
  EXPECT_NE(findLabel(app.shell.content, "Einstellungen"), nullptr) << "the form stays";
}

TEST_F(Form, PageLayout) {
  showActions(std::string(R"([{"id":"f","label":"Titel setzen","kind":"desktop","op":"t",)") +
              R"("confirm":"Ändert den Titel sofort.","fields":[{"name":"t","label":"Titel"}]}])");
  openForm("Titel setzen");

  GtkWidget* scroller = findFirst(app.shell.content, GTK_TYPE_SCROLLED_WINDOW);
  ASSERT_NE(scroller, nullptr);
  GtkPolicyType h, v;
  gtk_scrolled_window_get_policy(GTK_SCROLLED_WINDOW(scroller), &h, &v);
  EXPECT_EQ(h, GTK_POLICY_AUTOMATIC);
  EXPECT_EQ(v, GTK_POLICY_AUTOMATIC);
  GtkWidget* page = pageBox();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(page)), GTK_ORIENTATION_VERTICAL);

  // The order is title, warning, field caption and status. The status label exists from the start
  // with no text, which gives the empty last item.
  EXPECT_EQ(labelTexts(page),
            (std::vector<std::string>{"Titel setzen", "Ändert den Titel sofort.", "Titel", ""}));
  EXPECT_TRUE(hasClass(findLabel(page, "Titel setzen"), "title"));
  EXPECT_TRUE(hasClass(findLabel(page, "Ändert den Titel sofort."), "danger"));
  EXPECT_TRUE(hasClass(formStatus(), "muted"));
  EXPECT_EQ(buttonTexts(page), (std::vector<std::string>{"← Zurück", "Ausführen"}));
  GtkWidget* back = findButton(page, "← Zurück");
  GtkWidget* run = findButton(page, "Ausführen");
  EXPECT_TRUE(hasClass(back, "btn-soft"));
  EXPECT_TRUE(hasClass(run, "btn-primary"));
  GtkWidget* row = gtk_widget_get_parent(run);
  EXPECT_EQ(gtk_widget_get_parent(back), row);
  EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(row)), GTK_ORIENTATION_HORIZONTAL);
  // Nothing on the page expands: the controls stay at the top, however tall
  // the window.
  GList* kids = gtk_container_get_children(GTK_CONTAINER(page));
  for (GList* l = kids; l; l = l->next) {
    // Starts as TRUE so that a property that was not read would fail the check instead of passing
    // it.
    gboolean expand = TRUE;
    gtk_container_child_get(GTK_CONTAINER(page), GTK_WIDGET(l->data), "expand", &expand, nullptr);
    EXPECT_FALSE(expand);
  }
  g_list_free(kids);
}

TEST_F(Form, AWarningOnlyPageSubmitsNoValues) {
  showActions(R"([{"id":"r","label":"Zurücksetzen","kind":"desktop","op":"reset",)"
              R"("confirm":"Wirklich alles löschen?"},)"
              R"({"id":"k","label":"Kaputt","kind":"desktop","op":"kaputt","confirm":"Sicher?"}])");
  svc.on("execute:reset", okJSON(R"("message":"Zurückgesetzt.")"));
  // The failure comes in the body of an HTTP 200 reply, so the form shows the error text without
  // an HTTP status in front.
  svc.on("execute:kaputt", failJSON(200, "Nicht erlaubt"));

  openForm("Zurücksetzen");
  EXPECT_EQ(labelTexts(pageBox()),
            (std::vector<std::string>{"Zurücksetzen", "Wirklich alles löschen?", ""}));
  EXPECT_TRUE(hasClass(findLabel(app.shell.content, "Wirklich alles löschen?"), "danger"));
  EXPECT_EQ(buttonTexts(pageBox()), (std::vector<std::string>{"← Zurück", "Ausführen"}));
  // Settling first gives a request sent by merely opening the page the time to arrive and be
  // counted.
  ASSERT_TRUE(settle());
  EXPECT_EQ(svc.count("execute:reset"), 0U) << "the page itself asks for the confirmation";

  click(app.shell.content, "Ausführen");
  ASSERT_TRUE(pumpUntil([&] { return textOf(formStatus()) == "Zurückgesetzt."; }));
  for (const auto& r : svc.requests()) {
    if (r.key == "execute:reset") {
      // The whole map is compared, so any extra parameter fails the test, not just a wrong one.
      EXPECT_EQ(r.params,
                (std::map<std::string, std::string>{{"action", "execute"}, {"op", "reset"}}));
    }
  }
  EXPECT_EQ(textOf(app.shell.status), "") << "a form's outcome stays on the form";

  click(app.shell.content, "← Zurück");
  // The section has to be back before the next form can be opened, since its action button sits on
  // that page.
  ASSERT_TRUE(pumpUntil([&] { return sectionShown(); }));
  openForm("Kaputt");
  click(app.shell.content, "Ausführen");
  ASSERT_TRUE(pumpUntil([&] { return textOf(formStatus()) == "Fehler: Nicht erlaubt"; }));
  EXPECT_TRUE(hasClass(formStatus(), "muted"));
  // On the form a failure keeps the muted style. The status line differs: there a failed outcome
  // gets the "danger" class, as the last test checks.
  EXPECT_FALSE(hasClass(formStatus(), "danger"));
  EXPECT_NE(findLabel(app.shell.content, "Sicher?"), nullptr) << "the page stays";
}

TEST_F(Form, BackDiscardsTheInputAndReloadsTheSection) {
  showActions(R"([{"id":"t","label":"Titel","kind":"desktop","op":"t",)"
              R"("fields":[{"name":"t","label":"Neuer Titel","value":"alt"}]}])");
  openForm("Titel");
  gtk_entry_set_text(GTK_ENTRY(controlAfter("Neuer Titel")), "neu getippt");
  click(app.shell.content, "← Zurück");
  // Checked right after the click, with no main loop run between, so the loading text must replace
  // the form at once.
  EXPECT_NE(findLabel(app.shell.content, "Lade Bereich …"), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return sectionShown(); }));
  // One load came from the start, the second from going back. A cached page would leave the count
  // at 1.
  EXPECT_EQ(svc.count("section:overview"), 2U);
  EXPECT_EQ(app.shell.sectionID, "overview");

  openForm("Titel");
  // The form is built anew from the action's own value, so "neu getippt" must not reappear.
  EXPECT_EQ(textOf(controlAfter("Neuer Titel")), "alt");
  ASSERT_TRUE(settle());
  EXPECT_EQ(svc.count("execute:t"), 0U);
}

TEST_F(Form, RunningIsOneSubmissionAtATime) {
  showActions(R"([{"id":"t","label":"Titel","kind":"desktop","op":"t",)"
              R"("fields":[{"name":"t","label":"Neuer Titel","value":"eins"}]}])");
  // The third value names a gate: the reply is withheld until svc.open("titel"), which keeps the
  // first run under way during the checks.
  svc.on("execute:t", Reply{200, R"({"ok":true,"message":"Titel gesetzt."})", "titel"});
  openForm("Titel");
  // The pointer is used to the end of the test, which works because the form page is not replaced
  // by an outcome.
  GtkWidget* run = findButton(app.shell.content, "Ausführen");
  // Three quick clicks: the first sends, the others find the button
  // insensitive and send nothing.
  for (int i = 0; i < 3; ++i) gtk_button_clicked(GTK_BUTTON(run));
  EXPECT_FALSE(gtk_widget_get_sensitive(run));
  EXPECT_EQ(textOf(formStatus()), "Aktion läuft …");
  ASSERT_TRUE(pumpUntil([&] { return svc.count("execute:t") == 1; }));
  // Reaching a count of 1 does not rule out a second request on its way, so the test waits a
  // little longer and counts again.
  pumpFor(200ms);
  EXPECT_EQ(svc.count("execute:t"), 1U);
  svc.open("titel");
  ASSERT_TRUE(pumpUntil([&] { return textOf(formStatus()) == "Titel gesetzt."; }));
  EXPECT_TRUE(gtk_widget_get_sensitive(run));
  ASSERT_TRUE(settle());
  EXPECT_EQ(svc.count("execute:t"), 1U);

  // Back with the outcome, also a failed one: the next run sends again.
  svc.on("execute:t", Reply{200, R"({"ok":false,"error":"Zu lang"})"});
  gtk_entry_set_text(GTK_ENTRY(controlAfter("Neuer Titel")), "zwei");
  gtk_button_clicked(GTK_BUTTON(run));
  ASSERT_TRUE(pumpUntil([&] { return textOf(formStatus()) == "Fehler: Zu lang"; }));
  EXPECT_TRUE(gtk_widget_get_sensitive(run));
  EXPECT_EQ(svc.count("execute:t"), 2U);
  // The last request must hold "zwei", which shows that the entry is read at each run and not once
  // when the form opens.
  EXPECT_EQ(svc.requests().back().params.at("t"), "zwei");
}

TEST_F(Form, AnOutcomeAfterThePageIsGoneGoesToTheStatusLine) {
  showActions(std::string(R"([{"id":"f","label":"Speichern","kind":"post","endpoint":")") +
              ep.url("/dash/save.php") +
              R"(","fields":[{"name":"t","label":"Titel","value":"x"}]}])");
  struct Case {
    int status;
    std::string shown;
    bool danger;
  };
  // The failure comes first on purpose for the second pass: the success must then also clear the
  // "danger" class left on the status line. In the 500 case the server's HTML body is shown
  // without its tags.
  const std::vector<Case> cases = {
      {500, "Fehler: HTTP 500: weitergeleitet", true},
      {200, "Gespeichert.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ep.setStatus(c.status);
    // Has to precede the click, and is needed on every pass because ep.open() left the gate open
    // on the one before.
    ep.holdReplies();
    openForm("Speichern");
    GtkWidget* status = formStatus();
    // GObject sets the local variable to null when the label is destroyed, so the test can tell
    // that it is gone without touching freed memory.
    g_object_add_weak_pointer(G_OBJECT(status), reinterpret_cast<gpointer*>(&status));
    const std::size_t before = ep.count();
    click(app.shell.content, "Ausführen");
    // The server counts a post before it holds the reply. At this point the request has arrived,
    // but the window has no outcome yet.
    ASSERT_TRUE(pumpUntil([&] { return ep.count() == before + 1; }));
    click(app.shell.content, "← Zurück");
    ASSERT_TRUE(pumpUntil([&] { return sectionShown(); }));
    EXPECT_EQ(status, nullptr) << "the form's label is gone";
    // Only now is the reply released, so the outcome finds the form destroyed and must go to the
    // shell's status line.
    ep.open();
    ASSERT_TRUE(pumpUntil([&] { return app.shell.status && textOf(app.shell.status) == c.shown; }));
    EXPECT_EQ(hasClass(app.shell.status, "danger"), c.danger);
    EXPECT_TRUE(sectionShown()) << "the page that replaced the form stays";
    // Reached with a live label only if the check above failed. The registration is then removed,
    // or GObject would later write to a variable that ended with this pass.
    if (status)
      g_object_remove_weak_pointer(G_OBJECT(status), reinterpret_cast<gpointer*>(&status));
  }
}

}  // namespace
