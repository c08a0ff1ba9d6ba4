#pragma once
// The status line at the end of the top bar.
#include <string_view>

namespace tw::app {

struct App;

// Shows text in the status line, with the danger look or without; it stays
// until the next text. Does nothing while the shell is not the root screen.
void setStatusLine(App& app, std::string_view text, bool danger);

}  // namespace tw::app
