#pragma once
// The navigation shell: the sidebar with one button per section, the top bar
// (channel, voice label, microphone page, voice switch, clip button, status
// line) and the content area that holds one page at a time.
#include <gtk/gtk.h>

#include <cstddef>

#include "app/screens/shell_widgets.h"

namespace tw::app {

struct App;

// Sections listed in the sidebar at most; later ones of the manifest are left out.
inline constexpr std::size_t kSidebarSections = 200;

// The widest the top bar's texts grow, in characters; beyond it they end in
// "…" and show whole in their tooltip.
inline constexpr int kChannelChars = 40;
inline constexpr int kVoiceLabelChars = 32;

// Builds the shell from app.connection.manifest and makes it the root screen.
void renderShell(App& app);
// Makes page the content area's page. Without a shell the page is dropped.
void setContent(App& app, GtkWidget* page);

}  // namespace tw::app
