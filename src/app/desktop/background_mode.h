#pragma once
// Running on with the window out of the way: with "Im Hintergrund
// weiterlaufen" on, closing the window hides it and the program keeps
// listening (voice trigger, clip shortcut) until it is ended for good. Started
// with --background, or by a desktop shortcut's action, it never shows the
// window unless pairing needs it. Everything here runs on the GTK main loop.
#include <gtk/gtk.h>

#include "app/app.h"

namespace tw::app {

// The notice, once a run, that the window went out of sight but the program
// runs on: its title, and its body with the trigger listening or not.
inline constexpr const char* kHiddenTitle = "Tidewhistle läuft weiter";
inline constexpr const char* kHiddenListening = "Tidewhistle hört im Hintergrund weiter.";
inline constexpr const char* kHiddenRunning = "Tidewhistle läuft im Hintergrund weiter.";

// Makes closing the window (title bar, Ctrl+W) hide it while the setting is
// on; with the setting off the window is destroyed as before. Called by init.
void hideOnClose(App& app);
// The end of init: shows the window, or for a background start with a stored
// token keeps it hidden and holds the application instead.
void showFirstTime(App& app);
// Shows the window again as it was (activation, "Fenster öffnen"), and brings
// it to the front with the activation token the request carried
// (app.activation.token), so the desktop lets it take the focus.
void showWindow(App& app);
// Hands the next showWindow the token of the click or start that asks for the
// window. A token arrives right before its request; one left unused (a click
// that showed nothing) expires after kActivationTokenLife, so that no later
// show carries another moment's token.
inline constexpr gint64 kActivationTokenLife = 5 * G_USEC_PER_SEC;
void offerActivationToken(ActivationState& activation, std::string token);
// Ends the program for good: Ctrl+Q, the action "quit", "Beenden".
void quitForGood(App& app);
// Called by replaceRoot: a hidden window comes up when its new screen needs
// the user (pairing after a background start), and an action that started
// the program says why it cannot run (pairing, connection error).
void screenNeedsWindow(App& app, Screen screen);

// D-Bus started the program for an action ("clip" or "voice") of a desktop
// shortcut: it comes up as a background start does, without the window and
// without taking the focus, unless pairing needs it, and runs the action once
// the shell is up. After a clip, or after the voice trigger was switched off
// (or failed to start), it runs on hidden while "Im Hintergrund
// weiterlaufen" is on and otherwise ends once the outcome's notification is
// out; once the trigger listens it runs on hidden in any case, as listening
// needs the program.
void startForAction(App& app, const char* action);
// True while that action waits for the shell.
bool actionWaiting(const BackgroundState& background);
// Called once the shell is up: runs the waiting action, if any.
void runStartAction(App& app);

// True when the command line asks for a start in the background.
bool backgroundRequested(int argc, char** argv);
inline constexpr const char* kBackgroundOption = "--background";

}  // namespace tw::app
