#pragma once
// How the parts below the screens tell the user an outcome in the status
// line (a clip, the voice trigger, a failed save) without knowing the
// screens: the line (screens/status_line.h) puts its setters into
// App::status when the shell builds it. Until then nothing is shown, as the
// line shows nothing while the shell is not up. Main loop only.
#include <string_view>

namespace tw::app {

struct App;

struct StatusReport {
  void (*text)(App& app, std::string_view text, bool danger) = nullptr;
  void (*link)(App& app, std::string_view text, std::string_view address) = nullptr;
};

// Shows text in the status line, with the danger look or without
// (setStatusLine).
void tellStatus(App& app, std::string_view text, bool danger);
// Shows text with `address` as a link (setStatusLineWithLink).
void tellStatusWithLink(App& app, std::string_view text, std::string_view address);

}  // namespace tw::app
