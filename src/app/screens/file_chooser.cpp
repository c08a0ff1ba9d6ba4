// The file chooser of a form's "file" field.
#include "app/screens/file_chooser.h"

#include <string>

#include "app/runtime/gtk_text.h"

namespace tw::app {

std::string chooseFile(GtkWidget* parent) {
  GtkFileChooserNative* chooser = nullptr;
  with4C("Datei auswählen", "Auswählen", "Abbrechen",
         [&](const char* title, const char* accept, const char* cancel) {
           chooser = gtk_file_chooser_native_new(title, parent ? GTK_WINDOW(parent) : nullptr,
                                                 GTK_FILE_CHOOSER_ACTION_OPEN, accept, cancel);
         });
  // Runs a nested main loop: scheduled steps keep running meanwhile and may
  // replace the page that asked for the file.
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    // A file without a local path (a remote location) gives "".
    path = cstrOwned(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser)));
  }
  g_object_unref(chooser);
  return path;
}

}  // namespace tw::app
