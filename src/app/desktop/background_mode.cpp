// Running on with the window hidden, ending for good, the background start
// and the start for an action.
#include "app/desktop/background_mode.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/desktop/application.h"
#include "app/desktop/environment.h"
#include "app/desktop/notifications.h"
#include "app/runtime/main_loop.h"
#include "app/service/clip.h"
#include "app/voice_control/voice_switch.h"

namespace tw::app {
namespace {

// The window is out of sight but the program runs on: the application holds
// itself, and the first time in a run the user is told how to get it back
// or end it.
void runHidden(App& app) {
  if (!app.background.held) {
    app.background.held = true;
    g_application_hold(app.gapp);
  }
  if (app.background.toldHidden) return;
  app.background.toldHidden = true;
  const NotificationButton buttons[] = {{"Fenster öffnen", "app.show"}, {"Beenden", "app.quit"}};
  // A short title: GNOME's list of notifications shows the title alone and
  // cuts a long one. The body says only what is true now: listening for the
  // trigger while its recognizer runs, else merely running on.
  notify(app, "background", kHiddenTitle, voiceListening(app) ? kHiddenListening : kHiddenRunning,
         false, buttons);
}

void endIfStillHidden(App* app) {
  if (app->background.startedHidden) quitForGood(*app);
}

// Ends the run for good once what was sent to the desktop (the outcome's
// notification) has left for the bus; unless the user opened the window
// meanwhile, which makes this an ordinary run.
void endOnceNotified(App& app) {
  App* a = &app;
  GDBusConnection* bus = app.gapp ? g_application_get_dbus_connection(app.gapp) : nullptr;
  if (!bus) {
    schedule([a] { endIfStillHidden(a); });
    return;
  }
  g_dbus_connection_flush(
      bus, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, nullptr);
        endIfStillHidden(static_cast<App*>(data));
      },
      a);
}

// The start action has had its outcome: the run goes on hidden, listening as
// a background start does, or ends.
void actionDone(App& app) {
  // The window was opened meanwhile: an ordinary run now.
  if (!app.background.startedHidden) return;
  if (!app.cfg.RunInBackground) {
    endOnceNotified(app);
    return;
  }
  runHidden(app);
  // As a connect does once the shell is up (a connect that failed starts it
  // once it succeeds).
  if (app.screen == Screen::Shell && app.cfg.VoiceEnabled && !voiceStarting(app)) startVoice(app);
}

// The start action "voice": the switch as the window's button turns it. The
// recognizer it starts needs the program, so a switch that ends up on keeps
// the run going whatever the setting; the notice of running on says how to
// end it.
void runVoiceAction(App& app) {
  if (app.cfg.VoiceEnabled || voiceStarting(app)) {
    stopVoice(app);
    notify(app, "voice", "Sprachsteuerung ausgeschaltet", "");
    actionDone(app);
    return;
  }
  App* a = &app;
  startVoice(app, [a] {
    if (a->cfg.VoiceEnabled) {
      notify(*a, "voice", "Sprachsteuerung eingeschaltet", "");
      if (a->background.startedHidden) runHidden(*a);
      return;
    }
    // The status line says why.
    const char* why = a->shell.status ? gtk_label_get_text(GTK_LABEL(a->shell.status)) : "";
    notify(*a, "voice", "Sprachsteuerung nicht eingeschaltet", why, true);
    actionDone(*a);
  });
}

gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  App& app = *static_cast<App*>(data);
  // Without an application object nothing could bring the window back.
  if (!app.cfg.RunInBackground || !app.gapp) return FALSE;
  gtk_widget_hide(app.win);
  runHidden(app);
  return TRUE;
}

}  // namespace

void hideOnClose(App& app) {
  g_signal_connect(app.win, "delete-event", G_CALLBACK(onDeleteEvent), &app);
}

void showFirstTime(App& app) {
  // Pairing needs the window: without a token a background start shows it.
  if (app.background.startedHidden && app.gapp && !app.cfg.Token.empty()) {
    // Started for an action, the run says what it does once it has done it.
    if (!app.background.actionStart) runHidden(app);
    return;
  }
  app.background.startedHidden = false;
  gtk_widget_show_all(app.win);
  // GTK gives the window the launcher's token only when it came as
  // DESKTOP_STARTUP_ID; the newer name goes to the window here, once shown.
  if (!launchToken().empty()) gtk_window_set_startup_id(GTK_WINDOW(app.win), launchToken().c_str());
}

void offerActivationToken(ActivationState& activation, std::string token) {
  activation.token = std::move(token);
  activation.until = g_get_monotonic_time() + kActivationTokenLife;
}

void showWindow(App& app) {
  if (!app.win) return;
  app.background.startedHidden = false;
  GtkWindow* win = GTK_WINDOW(app.win);
  std::string token = std::exchange(app.activation.token, {});
  if (g_get_monotonic_time() > app.activation.until) token.clear();
  // The token goes to the window before it is raised (on X11 as its startup
  // id, on Wayland as an xdg-activation request for its surface). A hidden
  // window has no Wayland surface to name: it takes the token once shown.
  const bool shown = gtk_widget_get_mapped(app.win);
  if (!token.empty() && shown) gtk_window_set_startup_id(win, token.c_str());
  gtk_window_present(win);
  if (!token.empty() && !shown && gtk_widget_get_mapped(app.win)) {
    gtk_window_set_startup_id(win, token.c_str());
  }
  if (app.background.held) {
    app.background.held = false;
    g_application_release(app.gapp);
  }
}

void quitForGood(App& app) {
  if (app.background.held) {
    app.background.held = false;
    g_application_release(app.gapp);
  }
  // The window's end is the run's end (window.cpp); without a window (started
  // over D-Bus for this alone) the application ends directly.
  if (app.win) {
    gtk_widget_destroy(app.win);
  } else if (app.gapp) {
    g_application_quit(app.gapp);
  }
}

void screenNeedsWindow(App& app, Screen screen) {
  if (actionWaiting(app.background) &&
      (screen == Screen::Pairing || screen == Screen::ConnectError)) {
    notifyActionNotDone(app, std::exchange(app.background.startAction, {}));
    // A connection error leaves the run to the setting; pairing needs the user.
    if (screen == Screen::ConnectError) actionDone(app);
  }
  if (app.background.startedHidden && screen == Screen::Pairing) showWindow(app);
}

void startForAction(App& app, const char* action) {
  app.background.startAction = action;
  app.background.actionStart = true;
  app.background.startedHidden = true;
  // Builds the window, hidden with a stored pairing, and starts connecting.
  g_application_activate(app.gapp);
}

bool actionWaiting(const BackgroundState& background) {
  return !background.startAction.empty();
}

void runStartAction(App& app) {
  const std::string action = std::exchange(app.background.startAction, {});
  App* a = &app;
  if (action == "clip") {
    createClip(app, "desktop", [a] { actionDone(*a); });
  } else if (action == "voice") {
    runVoiceAction(app);
  }
}

bool backgroundRequested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == kBackgroundOption) return true;
  }
  return false;
}

}  // namespace tw::app
