#pragma once
// The status line below the top bar's buttons.
#include <string_view>

namespace tw::app {

struct App;

// Shows text in the status line, with the danger look or without; it stays
// until the next text. A text longer than the line ends in "…" and shows
// whole in the line's tooltip. Does nothing while the shell is not the root screen.
void setStatusLine(App& app, std::string_view text, bool danger);

}  // namespace tw::app
