// The "CLIP-AUSLÖSER" block of the microphone page.
#include "app/screens/clip_triggers.h"

#include <memory>
#include <string>

#include "app/app.h"
#include "app/desktop/application.h"
#include "app/desktop/shortcut_portal.h"
#include "app/desktop/tray_item.h"
#include "app/runtime/gtk_text.h"
#include "app/runtime/widgets.h"
#include "app/screens/status_line.h"

namespace tw::app {
namespace {

// The widgets a change rewrites; the block owns them.
struct Lines {
  GtkWidget *key = nullptr, *keyRow = nullptr, *tray = nullptr, *voice = nullptr;
  // "Tastenkürzel festlegen" / "Tastenkürzel ändern" while there is a
  // session; a weak pointer.
  GtkWidget* keyButton = nullptr;

  Lines() = default;
  ~Lines() {
    if (keyButton) {
      g_object_remove_weak_pointer(G_OBJECT(keyButton), reinterpret_cast<gpointer*>(&keyButton));
    }
  }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;
};

std::string keyText(const ClipShortcut& s) {
  if (!s.session) {
    return "Tastenkürzel: ohne Portal der Arbeitsumgebung – lege in ihren "
           "Tastatureinstellungen ein eigenes Kürzel mit dem D-Bus-Befehl unten an";
  }
  if (!s.bound) return "Tastenkürzel: nicht festgelegt";
  if (s.trigger.empty()) return "Tastenkürzel: angemeldet, aber noch keine Taste festgelegt";
  return "Tastenkürzel: " + s.trigger;
}

std::string trayText(const App& app) {
  switch (trayPresence(app)) {
    case TrayPresence::Shown:
      return "Tray: das Symbol wird angezeigt";
    case TrayPresence::NoTray:
      return "Tray: auf diesem Desktop kein Tray – unter GNOME zeigt ihn die Erweiterung "
             "„AppIndicator and KStatusNotifierItem Support“";
    case TrayPresence::Off:
      break;
  }
  return "Tray: aus – „Im Hintergrund weiterlaufen“ schaltet ihn ein";
}

std::string voiceText(const App& app) {
  const std::string state = app.shell.voiceStatus
                                ? cstr(gtk_label_get_text(GTK_LABEL(app.shell.voiceStatus)))
                                : std::string("VOICE AUS");
  const std::string mic =
      app.cfg.VoiceDeviceName.empty() ? std::string("keins gewählt") : app.cfg.VoiceDeviceName;
  return "Sprachbefehl „Clip erstellen“: " + state + " · Mikrofon: " + mic;
}

// A button's description carries its line: a screen reader on the button
// says what it acts on.
void describe(GtkWidget* button, GtkWidget* line) {
  if (AtkObject* acc = gtk_widget_get_accessible(button)) {
    atk_object_set_description(acc, gtk_label_get_text(GTK_LABEL(line)));
  }
}

void setIfChanged(GtkWidget* label, const std::string& text) {
  if (cstr(gtk_label_get_text(GTK_LABEL(label))) != text) setText(label, text);
}

// The key's button exists only with a session; it is changed in place
// otherwise, so that it keeps the keyboard focus.
void keyButton(App& app, Lines& l, const ClipShortcut& s) {
  if (!s.session) {
    if (l.keyButton) gtk_widget_destroy(l.keyButton);
    return;
  }
  const char* choose =
      s.bound && !s.trigger.empty() ? "Tastenkürzel ändern" : "Tastenkürzel festlegen";
  if (!l.keyButton) {
    App* a = &app;
    l.keyButton = button(choose, "btn-soft", [a] { chooseClipShortcut(*a); });
    g_object_add_weak_pointer(G_OBJECT(l.keyButton), reinterpret_cast<gpointer*>(&l.keyButton));
    pack(l.keyRow, l.keyButton, false, 0);
    gtk_widget_show(l.keyButton);
  } else if (cstr(gtk_button_get_label(GTK_BUTTON(l.keyButton))) != choose) {
    gtk_button_set_label(GTK_BUTTON(l.keyButton), choose);
  }
  describe(l.keyButton, l.key);
}

void refresh(App& app, Lines& l) {
  const ClipShortcut& s = clipShortcut(app.triggers);
  setIfChanged(l.key, keyText(s));
  keyButton(app, l, s);
  setIfChanged(l.tray, trayText(app));
  setIfChanged(l.voice, voiceText(app));
}

GtkWidget* row(GtkWidget* block, GtkWidget* line) {
  GtkWidget* r = box(GTK_ORIENTATION_HORIZONTAL, 10);
  pack(r, line, true, 0);
  pack(block, r, false, 0);
  return r;
}

}  // namespace

std::string clipCommand() {
  return std::string("gapplication action ") + kAppID + " clip";
}

GtkWidget* clipTriggersBlock(App& app) {
  GtkWidget* block = box(GTK_ORIENTATION_VERTICAL, 6);
  pack(block, label("CLIP-AUSLÖSER", "eyebrow"), false, 0);
  App* a = &app;
  auto lines = std::make_shared<Lines>();
  lines->key = label("");
  lines->keyRow = row(block, lines->key);
  lines->tray = label("");
  row(block, lines->tray);
  lines->voice = label("");
  row(block, lines->voice);

  GtkWidget* command = label("D-Bus-Befehl: " + clipCommand());
  gtk_label_set_selectable(GTK_LABEL(command), TRUE);
  GtkWidget* commandRow = row(block, command);
  GtkWidget* copy = button("Kopieren", "btn-soft", [a] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), clipCommand().c_str(), -1);
    setStatusLine(*a, "Befehl in die Zwischenablage kopiert", false);
  });
  describe(copy, command);
  pack(commandRow, copy, false, 0);

  gtk_widget_show_all(block);
  refresh(app, *lines);
  // A change that comes after the page was replaced finds the lines gone and
  // changes nothing; a later page's block takes over as listener while this
  // one may still stand.
  auto shown = std::shared_ptr<GtkWidget*>(new GtkWidget*(block), [](GtkWidget** w) {
    if (*w) g_object_remove_weak_pointer(G_OBJECT(*w), reinterpret_cast<gpointer*>(w));
    delete w;
  });
  g_object_add_weak_pointer(G_OBJECT(block), reinterpret_cast<gpointer*>(shown.get()));
  app.triggers.changed = [a, shown, lines] {
    if (*shown) refresh(*a, *lines);
  };
  return block;
}

}  // namespace tw::app
