#pragma once
// The microphone page's "TASTENKÜRZEL" block: the clip key the desktop's
// portal holds, or how to bind one in the desktop's keyboard settings.
#include <gtk/gtk.h>

#include <string>

namespace tw::app {

struct App;

// The command a desktop's own shortcut runs to make a clip.
std::string clipCommand();

// With the portal's clip key, the trigger the desktop reports (or that none
// is set yet) and, where the portal can open its settings, "Tastenkürzel
// ändern"; without one, a line on binding a key in the keyboard settings,
// the command to bind in a selectable label and "Kopieren", which puts it on
// the clipboard. The block follows the portal's later answers while it
// exists.
GtkWidget* shortcutBlock(App& app);

}  // namespace tw::app
