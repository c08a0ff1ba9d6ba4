#pragma once
// The navigation shell: the sidebar with one button per section, the top bar
// (channel, voice label, microphone page, voice switch, clip button, status
// line) and the content area that holds one page at a time.
#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tw::app {

struct App;

// Sections listed in the sidebar at most; later ones of the manifest are left out.
inline constexpr std::size_t kSidebarSections = 200;

// The widest the top bar's texts grow, in characters; beyond it they end in
// "…" and show whole in their tooltip.
inline constexpr int kChannelChars = 40;
inline constexpr int kVoiceLabelChars = 32;
inline constexpr int kStatusLineChars = 120;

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

// Builds the shell from app.manifest and makes it the root screen.
void renderShell(App& app);
// Makes page the content area's page. Without a shell the page is dropped.
void setContent(App& app, GtkWidget* page);

}  // namespace tw::app
