#pragma once
// Running on with the window out of the way: with "Im Hintergrund
// weiterlaufen" on, closing the window hides it and the program keeps
// listening (voice trigger, clip shortcut) until it is ended for good. Started
// with --background it never shows the window unless pairing needs it.
// Everything here runs on the GTK main loop.
#include <gtk/gtk.h>

#include "app/app.h"

namespace tw::app {

// Makes closing the window (title bar, Ctrl+W) hide it while the setting is
// on; with the setting off the window is destroyed as before. Called by init.
void hideOnClose(App& app);
// The end of init: shows the window, or for a background start with a stored
// token keeps it hidden and holds the application instead.
void showFirstTime(App& app);
// Shows the window again as it was (activation, "Fenster öffnen").
void showWindow(App& app);
// Ends the program for good: Ctrl+Q, the action "quit", "Beenden".
void quitForGood(App& app);
// Called by replaceRoot: a hidden window comes up when its new screen needs
// the user (pairing after a background start).
void screenNeedsWindow(App& app, Screen screen);

// The microphone page's block with the two check boxes, "Im Hintergrund
// weiterlaufen" and "Beim Anmelden starten", each with its line of
// explanation.
GtkWidget* backgroundSettings(App& app);

// True when the command line asks for a start in the background.
bool backgroundRequested(int argc, char** argv);
inline constexpr const char* kBackgroundOption = "--background";

}  // namespace tw::app
