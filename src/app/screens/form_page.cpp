// The form page of an action: one control per field, a status label, and the
// buttons that go back or run the action.
#include "app/screens/form_page.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/runtime/gtk_text.h"
#include "app/runtime/widgets.h"
#include "app/screens/action_buttons.h"
#include "app/screens/file_chooser.h"
#include "app/screens/section_page.h"
#include "app/screens/select_control.h"
#include "app/screens/shell.h"
#include "core/cut_text.h"

namespace tw::app {
namespace {

// What the page's buttons share for the life of the page.
struct FormPage {
  App* app = nullptr;
  tw::core::Action action;
  std::vector<FieldControl> controls;
  GtkWidget* status = nullptr;
  GtkWidget* run = nullptr;  // "Ausführen", insensitive while its submission runs
  PageStamp stamp;           // set once the page is the content
};

// GTK's built-in theme draws the mark of a checked check button from an SVG
// that it renders anew for every check button, some 10 ms each: a form with a
// few dozen ticked yes/no fields froze the window for a noticeable time. The
// same mark from the icon theme (which GTK itself depends on) is rendered once
// and cached.
void useCachedCheckMark() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider,
                                  ".tidewhistle check:checked { -gtk-icon-source: "
                                  "-gtk-icontheme(\"object-select-symbolic\"); }",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// The path entry with its "Datei wählen" button beside it, for the field that
// will be the page's control number `index`. The entry starts empty whatever
// the service sent: a path the service could fill in would be a file of the
// user's uploaded at the next "Ausführen". The button says whose file it
// chooses to a screen reader and in its tooltip: a form with two file fields
// has two buttons of the same text.
GtkWidget* fileRow(const std::shared_ptr<FormPage>& page, std::size_t index,
                   std::string_view caption, GtkWidget** entryOut) {
  GtkWidget* row = box(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* entry = gtk_entry_new();
  pack(row, entry, true, 0);
  std::weak_ptr<FormPage> weak = page;
  GtkWidget* pick = button("Datei wählen", "btn-soft", [weak, entry, index] {
    auto p = weak.lock();
    if (!p) return;
    const std::string path = chooseFile(p->app->win);
    // The chooser runs a nested main loop: the page may have been
    // replaced meanwhile, and the path then has nowhere to go.
    if (path.empty() || !p->stamp.samePage(*p->app)) return;
    // A file name need not be UTF-8; the entry shows a readable
    // form of it, and the upload opens the real one.
    gchar* shown = g_filename_display_name(path.c_str());
    gtk_entry_set_text(GTK_ENTRY(entry), shown);
    g_free(shown);
    FieldControl& control = p->controls.at(index);
    control.chosenPath = path;
    control.chosenShown = cstr(gtk_entry_get_text(GTK_ENTRY(entry)));
  });
  if (!caption.empty()) {
    withC("Datei wählen: " + tw::core::CutText(caption, tw::core::kTitleChars),
          [&](const char* name) {
            gtk_widget_set_tooltip_text(pick, name);
            atk_object_set_name(gtk_widget_get_accessible(pick), name);
          });
  }
  pack(row, pick, false, 0);
  *entryOut = entry;
  return row;
}

// The text a text or multi-line control holds.
std::string heldText(GtkWidget* w) {
  if (GTK_IS_TEXT_VIEW(w)) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    return cstrOwned(gtk_text_buffer_get_text(buffer, &start, &end, FALSE));
  }
  return cstr(gtk_entry_get_text(GTK_ENTRY(w)));
}

// Gives a text or multi-line control the field's value: whole, or only its
// start when it is too long to lay out at once (see kWholeValueBytes). When
// the control does not hold the value as it is (cut, or changed by GTK, as
// at a zero byte), the value is kept aside to be sent as it came.
void showValue(FieldControl& control, const std::string& value) {
  const std::string shown =
      value.size() > kWholeValueBytes ? tw::core::CutText(value, tw::core::kMessageChars) : value;
  if (GTK_IS_TEXT_VIEW(control.w)) {
    setBuffer(control.w, shown);
  } else {
    withC(shown, [&](const char* t) { gtk_entry_set_text(GTK_ENTRY(control.w), t); });
  }
  std::string held = heldText(control.w);
  if (held != value) {
    control.keptValue = value;
    control.keptShown = std::move(held);
  }
}

// The control for one field: sets control.w, and returns the widget that
// takes its place on the page.
GtkWidget* makeControl(const std::shared_ptr<FormPage>& page, FieldControl& control) {
  const tw::core::Field& f = control.f;
  if (f.Type == "file") return fileRow(page, page->controls.size(), f.Label, &control.w);
  if (f.Type == "select") return selectControl(f, &control.w);
  const std::string initial = f.StringValue();
  GtkWidget* w = nullptr;
  if (f.Type == "bool") {
    w = gtk_check_button_new_with_label("Aktiv");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), initial == "1");
    control.w = w;
    return w;
  }
  if (f.Type == "multiline") {
    w = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(w), GTK_WRAP_WORD);
    gtk_widget_set_size_request(w, -1, 120);
  } else {
    w = gtk_entry_new();
  }
  control.w = w;
  showValue(control, initial);
  return w;
}

}  // namespace

std::string controlValue(const FieldControl& control) {
  const std::string& type = control.f.Type;
  if (type == "bool") {
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(control.w)) ? "1" : "0";
  }
  if (type == "select") {
    const auto chosen = chosenOption(control.w);
    return chosen ? control.f.Options.at(*chosen).Value : std::string();
  }
  const std::string text = heldText(control.w);
  // Untouched, the control still shows what it was given for a value it
  // could not hold: the value goes out as it came. Once edited, what the
  // control shows is what the user sends.
  if (control.keptValue && text == control.keptShown) return *control.keptValue;
  return text;
}

std::string filePath(const FieldControl& control) {
  const std::string shown = cstr(gtk_entry_get_text(GTK_ENTRY(control.w)));
  if (shown.empty()) return {};
  if (!control.chosenPath.empty() && shown == control.chosenShown) return control.chosenPath;
  // Typed by hand: the text in the file system's encoding (the same bytes
  // unless G_FILENAME_ENCODING names another one).
  gsize length = 0;
  gchar* bytes = g_filename_from_utf8(shown.c_str(), -1, nullptr, &length, nullptr);
  if (!bytes) return shown;
  std::string path(bytes, length);
  g_free(bytes);
  return path;
}

namespace {

// "Ausführen": the page's values go to the service in the background; the
// button stays insensitive until the outcome is in.
void submit(FormPage& page) {
  // A click that was already on its way when the button went insensitive
  // would send the action a second time.
  if (!gtk_widget_get_sensitive(page.run)) return;
  const tw::core::Action& act = page.action;
  // A multipart post uploads the files themselves; every other submission
  // sends a file field's path as text.
  const bool uploads = act.Kind == "post" && act.Multipart;
  tw::core::FormValues values;
  tw::core::FileChoices files;
  for (std::size_t i = 0; i < page.controls.size(); ++i) {
    const FieldControl& c = page.controls[i];
    if (c.f.Type == "file") {
      // Kept by the field's position: a later control of the same name can
      // never name the file to upload.
      files[i] = filePath(c);
      if (uploads) continue;
    }
    // A later field of the same name wins.
    values[c.f.Name] = controlValue(c);
  }
  setText(page.status, "Aktion läuft …");
  gtk_widget_set_sensitive(page.run, FALSE);
  runActionWithStatus(*page.app, std::move(values), page.status, act, std::move(files), page.run);
}

}  // namespace

void renderForm(App& app, tw::core::Action action) {
  useCachedCheckMark();
  auto page = std::make_shared<FormPage>();
  page->app = &app;
  page->action = std::move(action);
  const tw::core::Action& act = page->action;

  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  GtkWidget* body = box(GTK_ORIENTATION_VERTICAL, 12);
  margins(body, 26);
  pack(body, label(act.Label, "title", tw::core::kTitleChars), false, 0);
  // The warning stands on the page; pressing "Ausführen" is the confirmation.
  if (!act.Confirm.empty()) pack(body, label(act.Confirm, "danger"), false, 0);

  for (const auto& field : act.Fields) {
    GtkWidget* caption = label(field.Label, "eyebrow", tw::core::kTitleChars);
    pack(body, caption, false, 0);
    FieldControl control;
    control.f = field;
    pack(body, makeControl(page, control), false, 0);
    nameByCaption(caption, control.w);
    page->controls.push_back(std::move(control));
  }

  page->status = label("", "muted");
  pack(body, page->status, false, 0);

  GtkWidget* row = box(GTK_ORIENTATION_HORIZONTAL, 8);
  App* a = &app;
  pack(row, button("← Zurück", "btn-soft", [a] { loadSection(*a, a->shell.sectionID); }), false, 0);
  // The buttons hold the page's state; they go with the page, and with them
  // the last reference to it.
  page->run = button("Ausführen", "btn-primary", [page] { submit(*page); });
  pack(row, page->run, false, 0);
  pack(body, row, false, 0);

  gtk_container_add(GTK_CONTAINER(scroller), body);
  setContent(app, scroller);
  page->stamp = PageStamp::of(app);
}

}  // namespace tw::app
