// The "TASTENKÜRZEL" block of the microphone page.
#include "app/screens/shortcut_block.h"

#include <memory>
#include <string>

#include "app/app.h"
#include "app/desktop/application.h"
#include "app/desktop/shortcut_portal.h"
#include "app/runtime/bridge.h"
#include "app/screens/status_line.h"

namespace tw::app {
namespace {

constexpr const char* kChangeInSettings =
    "Ändern lässt sich das Tastenkürzel in den Tastatureinstellungen deiner Arbeitsumgebung.";

void clear(GtkWidget* container) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
  g_list_free(children);
}

// The desktop holds the key; it says which one it is.
void fillBound(App& app, GtkWidget* content, const ClipShortcut& s) {
  pack(content,
       label(s.trigger.empty() ? "Clip erstellen: noch kein Tastenkürzel festgelegt"
                               : "Clip erstellen: " + s.trigger),
       false, 0);
  if (s.version < 2) {
    // The portal cannot open its settings (Plasma 5.27 asks once, on the
    // first binding); the key is changed where the desktop keeps it.
    pack(content, label(kChangeInSettings, "muted"), false, 0);
    return;
  }
  App* a = &app;
  pack(content, button("Tastenkürzel ändern", "btn-soft", [a] { configureClipShortcut(*a); }),
       false, 0);
}

// Without the portal: the command for the desktop's own shortcut.
void fillCommand(App& app, GtkWidget* content) {
  GtkWidget* how = label(
      "Lege in den Tastatureinstellungen deiner Arbeitsumgebung ein eigenes Tastenkürzel mit "
      "diesem Befehl an:",
      "muted");
  pack(content, how, false, 0);
  GtkWidget* command = label(clipCommand());
  gtk_label_set_selectable(GTK_LABEL(command), TRUE);
  pack(content, command, false, 0);
  nameByCaption(how, command);
  App* a = &app;
  pack(content,
       button("Kopieren", "btn-soft",
              [a] {
                gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                                       clipCommand().c_str(), -1);
                setStatusLine(*a, "Befehl in die Zwischenablage kopiert", false);
              }),
       false, 0);
}

void fill(App& app, GtkWidget* content) {
  clear(content);
  const ClipShortcut& s = clipShortcut(app);
  if (s.bound) {
    fillBound(app, content, s);
  } else {
    fillCommand(app, content);
  }
  gtk_widget_show_all(content);
}

}  // namespace

std::string clipCommand() {
  return std::string("gapplication action ") + kAppID + " clip";
}

GtkWidget* shortcutBlock(App& app) {
  GtkWidget* block = box(GTK_ORIENTATION_VERTICAL, 6);
  pack(block, label("TASTENKÜRZEL", "eyebrow"), false, 0);
  GtkWidget* content = box(GTK_ORIENTATION_VERTICAL, 6);
  pack(block, content, false, 0);
  fill(app, content);
  // An answer of the portal that comes after the page was replaced finds the
  // pointer emptied and changes nothing.
  // A later page's block takes over as listener while this one may still
  // stand: the pointer is let go of with the listener.
  auto shown = std::shared_ptr<GtkWidget*>(new GtkWidget*(content), [](GtkWidget** w) {
    if (*w) g_object_remove_weak_pointer(G_OBJECT(*w), reinterpret_cast<gpointer*>(w));
    delete w;
  });
  g_object_add_weak_pointer(G_OBJECT(content), reinterpret_cast<gpointer*>(shown.get()));
  App* a = &app;
  onClipShortcutChange(app, [a, shown] {
    if (*shown) fill(*a, *shown);
  });
  return block;
}

}  // namespace tw::app
