// Running on with the window hidden, ending for good, the background start
// and the two settings of the microphone page that control them.
#include "app/keep_running.h"

#include <memory>
#include <string_view>

#include "app/application.h"
#include "app/autostart.h"
#include "app/bridge.h"
#include "app/status_line.h"

namespace tw::app {
namespace {

// The window is out of sight but the program runs on: the application holds
// itself, and the first time in a run the user is told how to get it back
// or end it.
void runHidden(App& app) {
  if (!app.held) {
    app.held = true;
    g_application_hold(app.gapp);
  }
  if (app.toldHidden) return;
  app.toldHidden = true;
  const NotificationButton buttons[] = {{"Fenster öffnen", "app.show"}, {"Beenden", "app.quit"}};
  notify(app, "background", "Tidewhistle hört im Hintergrund weiter.", "", false, buttons);
}

gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  App& app = *static_cast<App*>(data);
  // Without an application object nothing could bring the window back.
  if (!app.cfg.RunInBackground || !app.gapp) return FALSE;
  gtk_widget_hide(app.win);
  runHidden(app);
  return TRUE;
}

// A check box with its line of explanation below it.
GtkWidget* checkRow(GtkWidget* parent, std::string_view text, std::string_view explanation,
                    bool active) {
  GtkWidget* check = nullptr;
  withC(text, [&](const char* t) { check = gtk_check_button_new_with_label(t); });
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), active);
  pack(parent, check, false, 0);
  pack(parent, label(explanation, "muted"), false, 0);
  return check;
}

}  // namespace

void hideOnClose(App& app) {
  g_signal_connect(app.win, "delete-event", G_CALLBACK(onDeleteEvent), &app);
}

void showFirstTime(App& app) {
  // Pairing needs the window: without a token a background start shows it.
  if (app.backgroundStart && app.gapp && !app.cfg.Token.empty()) {
    runHidden(app);
    return;
  }
  app.backgroundStart = false;
  gtk_widget_show_all(app.win);
}

void showWindow(App& app) {
  if (!app.win) return;
  app.backgroundStart = false;
  gtk_window_present(GTK_WINDOW(app.win));
  if (app.held) {
    app.held = false;
    g_application_release(app.gapp);
  }
}

void quitForGood(App& app) {
  if (app.held) {
    app.held = false;
    g_application_release(app.gapp);
  }
  // The window's end is the run's end (app.cpp); without a window (started
  // over D-Bus for this alone) the application ends directly.
  if (app.win) {
    gtk_widget_destroy(app.win);
  } else if (app.gapp) {
    g_application_quit(app.gapp);
  }
}

void screenNeedsWindow(App& app, Screen screen) {
  if (app.backgroundStart && screen == Screen::Pairing) showWindow(app);
}

GtkWidget* backgroundSettings(App& app) {
  GtkWidget* block = box(GTK_ORIENTATION_VERTICAL, 6);
  pack(block, label("IM HINTERGRUND", "eyebrow"), false, 0);
  App* a = &app;

  GtkWidget* keep = checkRow(block, "Im Hintergrund weiterlaufen",
                             "Schließen blendet das Fenster nur aus: Sprachbefehl und Clip-Kürzel "
                             "bleiben aktiv, Strg+Q beendet Tidewhistle ganz.",
                             app.cfg.RunInBackground);
  tw_on_click(keep, addCB([a, keep] {
                a->cfg.RunInBackground = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(keep));
                saveSettings(*a);
              }));

  GtkWidget* login = checkRow(block, "Beim Anmelden starten",
                              "Startet Tidewhistle mit der Sitzung im Hintergrund, ohne Fenster.",
                              autostartEnabled());
  // Setting the box back after a failure clicks it once more; that click
  // only shows the state.
  auto settingBack = std::make_shared<bool>(false);
  tw_on_click(login, addCB([a, login, settingBack] {
                if (*settingBack) return;
                const bool on = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(login));
                if (auto done = setAutostart(on); !done) {
                  setStatusLine(*a,
                                std::string(on ? "Autostart konnte nicht eingerichtet werden: "
                                               : "Autostart konnte nicht entfernt werden: ") +
                                    done.error().message,
                                true);
                }
                // The box shows whether the entry exists.
                *settingBack = true;
                gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(login), autostartEnabled());
                *settingBack = false;
              }));
  return block;
}

bool backgroundRequested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == kBackgroundOption) return true;
  }
  return false;
}

}  // namespace tw::app
