#pragma once
// The file chooser of a form's "file" field.
#include <gtk/gtk.h>

#include <string>

namespace tw::app {

// The modal file chooser; the chosen file's local path, or "" when nothing
// was chosen. Runs a nested main loop until the chooser closes.
std::string chooseFile(GtkWidget* parent);

}  // namespace tw::app
