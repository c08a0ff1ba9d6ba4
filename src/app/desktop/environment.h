#pragma once
// The process environment, and the one a program started from the window gets.

#include <glib.h>

#include <string>

namespace tw::app {

// GTK on X11 loads the system's OpenGL driver only to choose window visuals;
// with a software driver that means all of LLVM, a large share of the start.
// The window draws with cairo alone, so GL is switched off for this process
// (unless the user set GDK_GL). Call first in main, before any thread starts.
void switchOffGL();

// The window wants the dark variant of the desktop's theme. GTK parses the
// whole theme when its settings come up, and parses it again when the variant
// is switched afterwards; that second parse is about as much work as a bare
// window's whole start. So the folder dir/gtk_defaults, which carries a
// gtk-3.0/settings.ini asking for the dark variant, is offered to GTK as the
// last of the system's configuration folders (XDG_CONFIG_DIRS), below every
// folder the system and the user already have: their settings still win, and
// the theme comes up dark in one parse where they say nothing. Nothing is
// written anywhere. Call in main before any thread starts: GLib reads the
// variable once. An empty dir (the program's folder unknown) changes nothing.
void offerDarkThemeDefaults(const std::string& dir);

// The launcher's activation token. A launcher on Wayland hands it over as
// XDG_ACTIVATION_TOKEN, one on X11 as DESKTOP_STARTUP_ID. GTK 3 knows only the
// latter (reading it before main, and removing it from the environment when
// the application object is made); the former is taken here and removed, so
// that programs the window starts do not take it for themselves. Call first
// in main, before any thread starts.
void takeActivationToken();
// The token found under XDG_ACTIVATION_TOKEN alone, "" if there was none or
// DESKTOP_STARTUP_ID carried one (which GTK uses itself).
const std::string& launchToken();

// The environment as the user gave it, for programs the window starts (a web
// browser must not inherit the changes above). Free with g_strfreev.
gchar** childEnvironment();

}  // namespace tw::app
