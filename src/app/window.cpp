// The window: made once by the first activation, styled, given its icon and
// shortcuts; every root screen goes in through replaceRoot.
#include "app/window.h"

#include <gdk/gdk.h>

#include <string>

#include "app/connection_screens.h"
#include "app/desktop/background_mode.h"
#include "app/desktop/notifications.h"
#include "app/desktop/tray_item.h"
#include "app/desktop/window_size.h"
#include "app/runtime/gtk_text.h"
#include "app/runtime/main_loop.h"
#include "app/runtime/widgets.h"
#include "app/screens/pairing.h"
#include "app/screens/section_page.h"
#include "app/service/connect_flow.h"
#include "app/service/network_watch.h"
#include "core/files.h"

namespace tw::app {
namespace {

constexpr const char* kStyleSheet =
#include "style_css.inc"
    ;

// The window's icon, a 256 px PNG, is decoded on a task: the first frame does
// not wait for it, and the window manager takes it whenever it comes. A
// missing or unreadable icon leaves the window without one, silently.
void setWindowIcon(App& app) {
  const std::string dir = tw::core::ExeDir();
  if (dir.empty()) return;
  App* a = &app;
  GtkWidget* win = app.win;
  runTask([a, win, path = dir + "/tidewhistle.png"] {
    GdkPixbuf* icon = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    if (!icon) return;
    schedule([a, win, icon] {
      // Only for the window it was loaded for, while that is still there.
      if (a->win == win) gtk_window_set_icon(GTK_WINDOW(win), icon);
      g_object_unref(icon);
    });
  });
}

// The window is gone for good (closed, Ctrl+Q, the end of the run), yet the
// loop may still run steps: results of requests still under way, the voice
// forwarder's events. Its handles go with it, and both generations move on,
// so that every result takes its "otherwise" path and none finds a widget.
void onWindowDestroyed(GtkWidget* w, gpointer data) {
  App& app = *static_cast<App*>(data);
  if (app.win != w) return;
  app.win = nullptr;
  app.root = nullptr;
  app.shell = {};
  app.screen = Screen::None;
  ++app.rootGen;
  ++app.contentGen;
  // No second window is made in a run: the application ends with this one.
  if (app.gapp) g_application_quit(app.gapp);
}

gboolean onReloadKey(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  App& app = *static_cast<App*>(data);
  if (app.screen == Screen::Shell && !app.shell.sectionID.empty()) {
    loadSection(app, app.shell.sectionID);
  }
  return TRUE;
}

gboolean onCloseKey(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  App& app = *static_cast<App*>(data);
  // As the window manager's close button does: the window goes, and with it
  // the application, or only out of sight (background_mode.h).
  gtk_window_close(GTK_WINDOW(app.win));
  return TRUE;
}

gboolean onQuitKey(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  quitForGood(*static_cast<App*>(data));
  return TRUE;
}

// The keyboard shortcuts of the window: F5 and Ctrl+R reload the current
// section, Ctrl+W closes the window, Ctrl+Q ends the program.
void addShortcuts(App& app) {
  GtkAccelGroup* accel = gtk_accel_group_new();
  struct Key {
    guint key;
    GdkModifierType mods;
    GCallback fn;
  };
  const Key keys[] = {
      {GDK_KEY_F5, static_cast<GdkModifierType>(0), G_CALLBACK(onReloadKey)},
      {GDK_KEY_r, GDK_CONTROL_MASK, G_CALLBACK(onReloadKey)},
      {GDK_KEY_q, GDK_CONTROL_MASK, G_CALLBACK(onQuitKey)},
      {GDK_KEY_w, GDK_CONTROL_MASK, G_CALLBACK(onCloseKey)},
  };
  for (const Key& k : keys) {
    gtk_accel_group_connect(accel, k.key, k.mods, static_cast<GtkAccelFlags>(0),
                            g_cclosure_new(k.fn, &app, nullptr));
  }
  gtk_window_add_accel_group(GTK_WINDOW(app.win), accel);
  g_object_unref(accel);
}

}  // namespace

const char* styleSheet() {
  return kStyleSheet;
}

void applyCSS() {
  // The sheet draws a dark window; the theme's own details (button highlights,
  // text view backgrounds, selections) must come from its dark variant to fit.
  // Setting it re-parses the whole theme, even to the value it already has.
  GtkSettings* settings = gtk_settings_get_default();
  gboolean dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  if (!dark) g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  GtkCssProvider* provider = gtk_css_provider_new();
  // A sheet that does not parse leaves whatever GTK applied; nothing to report.
  gtk_css_provider_load_from_data(provider, kStyleSheet, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_USER);
  g_object_unref(provider);
}

void init(App& app) {
  routeConnectionEvents(app);
  app.win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  withC(kWindowTitle, [&](const char* t) { gtk_window_set_title(GTK_WINDOW(app.win), t); });
  // 1280 × 800 where it fits; on a smaller screen (a 1366 × 768 laptop, a
  // 1280 × 800 one with a panel) the frame with its close button would
  // otherwise open partly off the screen.
  const WindowSize size =
      fittingSize(gtk_widget_get_display(app.win), {kWindowWidth, kWindowHeight});
  gtk_window_set_default_size(GTK_WINDOW(app.win), size.width, size.height);
  if (app.gapp) {
    // The application ends when its last window is gone; it owns the loop.
    gtk_window_set_application(GTK_WINDOW(app.win), GTK_APPLICATION(app.gapp));
  } else {
    tw_on_destroy(app.win);
  }
  g_signal_connect(app.win, "destroy", G_CALLBACK(onWindowDestroyed), &app);
  hideOnClose(app);
  addShortcuts(app);
  watchConnectivity(app);
  updateTrayItem(app);
  setWindowIcon(app);
  applyCSS();
  if (!app.cfg.Token.empty()) {
    connect(app);
  } else {
    renderPairing(app);
  }
  showFirstTime(app);
}

}  // namespace tw::app
