#pragma once
// The microphone page's "CLIP-AUSLÖSER" block: every way to make a clip, one
// line each, saying whether it works now.
#include <gtk/gtk.h>

#include <string>

namespace tw::app {

struct App;

// The command a desktop's own shortcut runs to make a clip.
std::string clipCommand();

// Four lines, each one label that a screen reader reads whole:
//   the clip key: the trigger the desktop holds, with "Tastenkürzel
//     ändern"; not bound, with "Tastenkürzel festlegen"; without a portal,
//     where to bind the D-Bus command instead;
//   the tray item: shown; no tray on this desktop, with what would show one;
//     off with the setting;
//   the voice trigger: the voice label's state and the microphone;
//   the D-Bus command, selectable, with "Kopieren", which puts it on the
//     clipboard.
// Each line follows its state while the block exists; its button keeps the
// keyboard focus across changes.
GtkWidget* clipTriggersBlock(App& app);

}  // namespace tw::app
