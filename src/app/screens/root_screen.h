#pragma once
// The window's root screen: every screen goes in through replaceRoot, which
// takes the old one down with the shell's handles. Main loop only.
#include <gtk/gtk.h>

#include "app/app.h"

namespace tw::app {

// The class every root screen carries: the style sheet's rules sit under it
// (window.h), so that what GTK draws itself, the header bar on Wayland and
// its dialogs, keeps the desktop's look.
inline constexpr const char* kStyleScope = "tidewhistle";

// `screen` says which screen w is, for actions that arrive from outside.
void replaceRoot(App& app, GtkWidget* w, Screen screen = Screen::None);

}  // namespace tw::app
