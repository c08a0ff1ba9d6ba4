#include "app/app.h"

#include <utility>

#include "app/desktop/application.h"
#include "app/desktop/background_mode.h"
#include "app/desktop/notifications.h"
#include "app/desktop/window_size.h"
#include "app/runtime/bridge.h"
#include "app/runtime/settings_writer.h"
#include "app/screens/connect_error_screen.h"
#include "app/screens/pairing.h"
#include "app/screens/section_page.h"
#include "app/screens/status_line.h"
#include "app/service/early_requests.h"
#include "app/service/network_watch.h"
#include "app/voice_control/voice_switch.h"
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

// The loading screen's frame, shared by the connect error screen.
GtkWidget* loadingFrame() {
  GtkWidget* b = box(GTK_ORIENTATION_VERTICAL, 10);
  margins(b, 80);
  pack(b, label("TIDEWHISTLE", "brand"), false, 0);
  return b;
}

// A connect that failed without the service refusing the token: the pairing
// is kept; the screen tries again by itself, and the user may try at once or
// pair anew.
void renderConnectError(App& app, std::string_view message) {
  GtkWidget* b = loadingFrame();
  pack(b, label(std::string("Verbindung fehlgeschlagen: ").append(message), "danger"), false, 0);
  // A long message scrolls; the buttons below it stay within reach.
  GtkWidget* screen = scrolled(b);
  addReconnectControls(app, screen, b);
  replaceRoot(app, screen, Screen::ConnectError);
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
  askNotificationServer(app.gapp);
  setWindowIcon(app);
  applyCSS();
  if (!app.cfg.Token.empty()) {
    connect(app);
  } else {
    renderPairing(app);
  }
  showFirstTime(app);
}

void replaceRoot(App& app, GtkWidget* w, Screen screen) {
  ++app.rootGen;
  // The shell's handles die with the old screen; a late step must find them
  // empty rather than pointing at destroyed widgets.
  app.shell = {};
  if (app.root) gtk_widget_destroy(app.root);
  app.root = w;
  app.screen = screen;
  gtk_container_add(GTK_CONTAINER(app.win), w);
  // The window itself is shown by init and by activation: hidden in the
  // background it stays hidden, unless the new screen needs the user.
  gtk_widget_show_all(w);
  screenNeedsWindow(app, screen);
  if (app.hooks.afterRoot) app.hooks.afterRoot(app);
}

void setRootLoading(App& app, std::string_view text) {
  GtkWidget* b = loadingFrame();
  pack(b, label(text, "muted"), false, 0);
  replaceRoot(app, b, Screen::Loading);
}

void connect(App& app) {
  // The requests that began before the window, if they were made for these
  // very settings; otherwise a fresh client.
  if (app.early && app.early->baseURL == app.cfg.BaseURL && app.early->token == app.cfg.Token) {
    app.client = app.early->client;
  } else {
    app.early.reset();
    app.client = tw::core::NewClient(app.cfg.BaseURL, app.cfg.Token, app.network);
  }
  connectWithClient(app);
}

void saveSettings(App& app, std::function<void(bool written)> then) {
  App* a = &app;
  writeSettings(app.cfg, [a, then = std::move(then)](const tw::Status& written) {
    if (written) {
      a->pendingWarning.clear();
    } else {
      std::string warning =
          "Einstellungen konnten nicht gespeichert werden: " + written.error().message;
      if (a->screen == Screen::Shell) {
        setStatusLine(*a, warning, true);
      } else {
        a->pendingWarning = std::move(warning);
      }
    }
    if (then) then(written.has_value());
  });
}

// Only the service's own verdict on the token forgets it (see Error::refused):
// a 401/403 from a proxy, a firewall or a host the service moved to is shown
// on the error screen, where the user decides.
bool isRefusal(const tw::Error& e) {
  return e.refused;
}

// The connect flow's outcome, on the main loop, while the loading screen this
// connect put up is still shown: the shell, the pairing screen or the error
// screen.
void connectOutcome(App* a, tw::Result<tw::core::Manifest> outcome) {
  if (!outcome) {
    if (isRefusal(outcome.error())) {
      a->cfg.Token.clear();
      saveSettings(*a);
      renderPairing(*a);
    } else {
      renderConnectError(*a, outcome.error().message);
    }
    return;
  }
  a->manifest = std::move(*outcome);
  a->reconnectAttempts = 0;
  renderShell(*a);
  if (!a->pendingWarning.empty()) setStatusLine(*a, std::exchange(a->pendingWarning, {}), true);
  loadSection(*a, "overview");
  // An action that started the program decides whether the run goes on to
  // listen (background_mode.h).
  if (a->cfg.VoiceEnabled && !actionWaiting(*a)) startVoice(*a);
  runStartAction(*a);
}

void connectWithClient(App& app) {
  setRootLoading(app, "Verbindung zu Tidewhistle …");
  App* a = &app;
  auto outcome = [a](tw::Result<tw::core::Manifest> manifest) {
    connectOutcome(a, std::move(manifest));
  };
  if (app.early && app.early->client == app.client) {
    app.earlyOverview = std::exchange(app.early, nullptr);
    // Arrived while GTK started: the shell follows the loading screen at
    // once, before that is ever drawn.
    if (auto manifest = app.earlyOverview->manifest.take()) {
      outcome(std::move(*manifest));
      return;
    }
    app.earlyOverview->manifest.whenReady(
        handBack<tw::Result<tw::core::Manifest>>(app, Scope::Root, std::move(outcome)));
    return;
  }
  runInBackground(
      app, Scope::Root,
      [client = app.client]() -> tw::Result<tw::core::Manifest> {
        if (!client) return tw::Fail("kein Client");
        if (auto session = client->StartSession(); !session) {
          return std::unexpected(session.error());
        }
        return client->Manifest();
      },
      std::move(outcome));
}

}  // namespace tw::app
