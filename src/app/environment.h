// The process environment, and the one a program started from the window gets.
#pragma once

#include <glib.h>

namespace tw::app {

// GTK on X11 loads the system's OpenGL driver only to choose window visuals;
// with a software driver that means all of LLVM, a large share of the start.
// The window draws with cairo alone, so GL is switched off for this process
// (unless the user set GDK_GL). Call first in main, before any thread starts.
void switchOffGL();

// The environment as the user gave it, for programs the window starts (a web
// browser must not inherit the switch above). Free with g_strfreev.
gchar** childEnvironment();

}  // namespace tw::app
