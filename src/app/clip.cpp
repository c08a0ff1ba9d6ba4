// Creating a clip, from the top bar's button, a spoken command or a desktop
// shortcut: the request runs in the background, its outcome goes to the
// status line (and to a notification while the window is in the background).
#include "app/clip.h"

#include <string>

#include "app/app.h"
#include "app/application.h"
#include "app/bridge.h"
#include "app/status_line.h"

namespace tw::app {

void createClip(App& app, const std::string& source) {
  if (app.shell.clipBtn) gtk_widget_set_sensitive(app.shell.clipBtn, FALSE);
  setStatusLine(app, "Twitch-Clip wird erstellt …", false);
  App* a = &app;
  runTask([a, source, client = app.client] {
    auto reply = client ? client->Execute("create_clip", {{"source", source}})
                        : tw::Result<std::string>(tw::Fail(""));
    schedule([a, reply = std::move(reply)] {
      // The shell, and with it the clip button, stays for the rest of the run.
      if (a->shell.clipBtn) gtk_widget_set_sensitive(a->shell.clipBtn, TRUE);
      const std::string text = reply ? *reply : "Clip fehlgeschlagen: " + reply.error().message;
      setStatusLine(*a, text, !reply);
      // A clip said while a game has the focus, or made from a desktop
      // shortcut, would otherwise leave no trace where the user looks.
      if (!windowFocused(*a)) {
        notify(*a, "clip", reply ? "Clip erstellt" : "Clip fehlgeschlagen", text, !reply);
      }
    });
  });
}

}  // namespace tw::app
