// Swapping the window's root screen.
#include "app/screens/root_screen.h"

#include "app/desktop/background_mode.h"
#include "app/desktop/tray_item.h"
#include "app/runtime/widgets.h"

namespace tw::app {

void replaceRoot(App& app, GtkWidget* w, Screen screen) {
  ++app.rootGen;
  // The shell's handles die with the old screen; a late step must find them
  // empty rather than pointing at destroyed widgets.
  app.shell = {};
  if (app.root) gtk_widget_destroy(app.root);
  app.root = w;
  app.screen = screen;
  addStyleClass(w, kStyleScope);
  gtk_container_add(GTK_CONTAINER(app.win), w);
  // The window itself is shown by init and by activation: hidden in the
  // background it stays hidden, unless the new screen needs the user.
  gtk_widget_show_all(w);
  screenNeedsWindow(app, screen);
  trayStateChanged(app);
  if (app.hooks.afterRoot) app.hooks.afterRoot(app);
}

}  // namespace tw::app
