#pragma once
// The status line below the top bar's buttons: its widget, its texts and
// the link it may show.
#include <gtk/gtk.h>

#include <string_view>

namespace tw::app {

struct App;

// The widest the line grows, in characters; beyond it its text ends in "…"
// and shows whole in the tooltip.
inline constexpr int kStatusLineChars = 120;

// The line, empty, for the shell's top bar (which keeps it as
// app.shell.status): one line of bounded width, so that no text changes the
// bar's size, whose links go to the program's opener. The parts below the
// screens reach it through app.status (status_report.h), set here.
GtkWidget* makeStatusLine(App& app);

// Shows text in the status line, with the danger look or without; it stays
// until the next text. A text longer than the line ends in "…" and shows
// whole in the line's tooltip. Does nothing while the shell is not the root screen.
void setStatusLine(App& app, std::string_view text, bool danger);
// As setStatusLine without the danger look, with `address` (a web link that
// text holds) shown as a link: a click on it hands it to the desktop's
// opener. A text cut before the address's end shows no link.
void setStatusLineWithLink(App& app, std::string_view text, std::string_view address);

}  // namespace tw::app
