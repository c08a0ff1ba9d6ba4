#pragma once
// The shell's widget handles (shell.h), as the App record holds them.
#include <gtk/gtk.h>

#include <cstdint>
#include <string>

namespace tw::app {

// The shell's widgets while it is the root screen. GTK owns them; they die
// with the screen, so replaceRoot resets the whole record at once and a late
// step finds null handles rather than destroyed widgets.
struct Shell {
  GtkWidget* main = nullptr;     // the column of top bar and content area
  GtkWidget* content = nullptr;  // holds the page; replaced by setContent
  GtkWidget* topbar = nullptr;   // the panel: the top row above the status line
  // Channel, marks, voice label and the three buttons. The buttons keep
  // their place whatever the texts beside them say.
  GtkWidget* topRow = nullptr;
  GtkWidget* voiceStatus = nullptr;  // the voice label
  GtkWidget* clipBtn = nullptr;
  GtkWidget* status = nullptr;   // the status line, its own line below the top row
  GtkWidget* offline = nullptr;  // "OFFLINE" beside the channel while the service is gone
  // The section last asked for: a reload and a form's "← Zurück" return to it.
  std::string sectionID;
  // The content page (App::contentGen) that shows that section: its loading
  // page, the section or its error. Another page (a form, the microphone
  // page) is never replaced by a reload that nobody asked for.
  std::uint64_t sectionPage = 0;
};

}  // namespace tw::app
