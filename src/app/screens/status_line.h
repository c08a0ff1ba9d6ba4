#pragma once
// The status line below the top bar's buttons.
#include <string_view>

namespace tw::app {

struct App;

// Shows text in the status line, with the danger look or without; it stays
// until the next text. A text longer than the line ends in "…" and shows
// whole in the line's tooltip. Does nothing while the shell is not the root screen.
void setStatusLine(App& app, std::string_view text, bool danger);
// As setStatusLine without the danger look, with `address` (a web link that
// text holds) shown as a link: a click on it hands it to the desktop's
// opener. A text cut before the address's end shows no link.
void setStatusLineWithLink(App& app, std::string_view text, std::string_view address);

}  // namespace tw::app
