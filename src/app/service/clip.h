#pragma once
// Creating a clip: the top bar's button, a spoken command, a desktop shortcut.
#include <functional>
#include <string>
#include <string_view>

namespace tw::app {

struct App;

// Disables the clip button and asks the service for a clip in the background;
// source ("desktop" or "voice") goes with the request. The outcome goes to
// the status line, and to a notification while the window lacks the focus.
// While a clip request runs, a further one is not sent: the status line says
// "Clip wird bereits erstellt …". `then` runs on the main loop once the
// outcome has been shown and notified (at once for a request not sent).
void createClip(App& app, const std::string& source, std::function<void()> then = {});
// The web address (http or https) a clip's message holds, as the service's
// "Clip erstellt: https://clips.example/…" does; "" if it holds none.
std::string clipAddress(std::string_view message);

}  // namespace tw::app
