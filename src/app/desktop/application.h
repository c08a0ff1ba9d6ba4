#pragma once
// The desktop application around the window: one instance per session (a
// second start presents the running window and ends), and its D-Bus actions,
// "clip" and "voice" among them, which desktop shortcuts reach. What starts or
// activates the running program hands over the desktop's activation token
// (platform data "activation-token" or "desktop-startup-id"), which the
// window takes when it is shown for that (background_mode.h).
#include <gtk/gtk.h>

#include <functional>
#include <string_view>

#include "app/app.h"

namespace tw::app {

// Reverse of the default service name; also the desktop file's, the icons'
// and the window class's name.
inline constexpr const char* kAppID = "example.tidewhistle.Desktop";

// Makes the application object for app and stores it in app.gapp. The first
// activation runs firstActivate (which builds the window); every later one,
// such as a second start of the program, shows the window. Besides "clip" and
// "voice" the application has the actions "show", "quit" (background_mode.h)
// and "open-clip" (a clip's address to the desktop's opener). A "clip" or
// "voice" that arrives before any activation (D-Bus started the program for
// it) brings the program up without its window and runs once connected; a
// "show" then starts it as an activation does, with its window.
GtkApplication* newApplication(App& app, std::function<void()> firstActivate);

// Runs the application until its window is gone, or until the session bus
// goes away (then as if ended for good, so that the entry still waits for the
// settings file); the exit status. Of the
// command line only --gapplication-service is passed on, which the D-Bus
// service file uses; --background is read by the entry (background_mode.h), and
// a second start with it leaves the running program as it is. Everything
// else is ignored.
int runApplication(GtkApplication* gapp, int argc, char** argv);

// An action from outside ("clip" or "voice") that could not run: a
// notification says why (not paired yet, still connecting, not connected).
void notifyActionNotDone(App& app, std::string_view action);

// True while the window has the keyboard focus of the desktop.
bool windowFocused(const App& app);

}  // namespace tw::app
