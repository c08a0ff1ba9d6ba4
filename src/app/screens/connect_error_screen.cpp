// The connect error screen: the failure, the countdown to the next attempt,
// "Erneut verbinden" and "Neu koppeln" with its question.
#include "app/screens/connect_error_screen.h"

#include <string>

#include "app/app.h"
#include "app/runtime/widget_timer.h"
#include "app/runtime/widgets.h"
#include "app/save_settings.h"
#include "app/screens/loading_screen.h"
#include "app/screens/pairing.h"
#include "app/screens/root_screen.h"
#include "app/service/connect_flow.h"

namespace tw::app {
namespace {

constexpr const char* kNextAttempt = "tw-next-attempt";

std::string countdownText(int left) {
  return "Nächster Versuch in " + std::to_string(left) + " s";
}

struct Controls {
  GtkWidget* screen = nullptr;
  GtkWidget* countdown = nullptr;
  GtkWidget* actions = nullptr;
  GtkWidget* question = nullptr;
};

void startCountdown(App& app, const Controls& c) {
  const int wait = backoffSeconds(app.connection.reconnectAttempts);
  App* a = &app;
  GtkWidget* countdown = c.countdown;
  startTimer(
      c.screen, kNextAttempt, wait,
      [a] {
        ++a->connection.reconnectAttempts;
        connect(*a);
      },
      [countdown](int left) { setText(countdown, countdownText(left)); });
}

}  // namespace

void addReconnectControls(App& app, GtkWidget* screen, GtkWidget* column) {
  App* a = &app;
  Controls c;
  c.screen = screen;
  c.countdown = label("", "muted");
  c.actions = box(GTK_ORIENTATION_HORIZONTAL, 10);
  c.question = box(GTK_ORIENTATION_VERTICAL, 10);
  // Shown only when asked for: the screen's show_all leaves it hidden.
  gtk_widget_set_no_show_all(c.question, TRUE);

  pack(c.actions, button("Erneut verbinden", "btn-primary", [a] { connect(*a); }), false, 0);
  pack(c.actions,
       button("Neu koppeln", "btn-soft",
              [c] {
                // No attempt may replace the screen while the user decides.
                stopTimer(c.screen, kNextAttempt);
                gtk_widget_hide(c.actions);
                gtk_widget_hide(c.countdown);
                gtk_widget_set_no_show_all(c.question, FALSE);
                gtk_widget_show_all(c.question);
              }),
       false, 0);

  pack(c.question,
       label("Kopplung wirklich lösen? Danach brauchst du einen neuen Code aus dem Web-Dashboard.",
             "danger"),
       false, 0);
  GtkWidget* answers = box(GTK_ORIENTATION_HORIZONTAL, 10);
  pack(answers,
       button("Abbrechen", "btn-soft",
              [a, c] {
                gtk_widget_hide(c.question);
                gtk_widget_set_no_show_all(c.question, TRUE);
                gtk_widget_show(c.actions);
                gtk_widget_show(c.countdown);
                startCountdown(*a, c);
              }),
       false, 0);
  pack(answers,
       button("Neu koppeln", "btn-primary",
              [a] {
                a->cfg.Token.clear();
                saveSettings(*a);
                a->connection.client.reset();
                renderPairing(*a);
              }),
       false, 0);
  pack(c.question, answers, false, 0);

  pack(column, c.countdown, false, 0);
  pack(column, c.actions, false, 0);
  pack(column, c.question, false, 0);
  startCountdown(app, c);
}

void reconnectNow(App& app) {
  // Not while the question before "Neu koppeln" stands (its countdown is
  // stopped then): the user is deciding.
  if (app.screen != Screen::ConnectError || !timerRunning(app.root, kNextAttempt)) return;
  connect(app);
}

void renderConnectError(App& app, std::string_view message) {
  GtkWidget* b = loadingFrame();
  pack(b, label(std::string("Verbindung fehlgeschlagen: ").append(message), "danger"), false, 0);
  // A long message scrolls; the buttons below it stay within reach.
  GtkWidget* screen = scrolled(b);
  addReconnectControls(app, screen, b);
  replaceRoot(app, screen, Screen::ConnectError);
}

}  // namespace tw::app
