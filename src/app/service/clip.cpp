// Creating a clip, from the top bar's button, a spoken command or a desktop
// shortcut: the request runs in the background, its outcome goes to the
// status line (and to a notification while the window is in the background).
#include "app/service/clip.h"

#include <string>
#include <utility>

#include "app/app.h"
#include "app/desktop/application.h"
#include "app/desktop/notifications.h"
#include "app/runtime/bridge.h"
#include "app/runtime/screen_jobs.h"
#include "app/screens/status_line.h"

namespace tw::app {
namespace {

std::string clipText(const tw::Result<std::string>& reply) {
  return reply ? *reply : "Clip fehlgeschlagen: " + reply.error().message;
}

// A clip said while a game has the focus, or made from a desktop shortcut,
// would otherwise leave no trace where the user looks.
void notifyUnlessFocused(App& app, const tw::Result<std::string>& reply) {
  if (windowFocused(app)) return;
  notify(app, "clip", reply ? "Clip erstellt" : "Clip fehlgeschlagen", clipText(reply), !reply);
}

}  // namespace

void createClip(App& app, const std::string& source, std::function<void()> then) {
  // One clip at a time, whoever asks: the button is insensitive meanwhile,
  // but a spoken command or a desktop shortcut can still arrive.
  if (app.clip.pending()) {
    setStatusLine(app, "Clip wird bereits erstellt …", false);
    if (then) then();
    return;
  }
  if (app.shell.clipBtn) gtk_widget_set_sensitive(app.shell.clipBtn, FALSE);
  setStatusLine(app, "Twitch-Clip wird erstellt …", false);
  App* a = &app;
  app.clip = runScreenJob(
      app, Scope::Root,
      [source, client = app.client] {
        return client ? client->Execute("create_clip", {{"source", source}})
                      : tw::Result<std::string>(tw::Fail(""));
      },
      [a, then](const tw::Result<std::string>& reply) {
        if (a->shell.clipBtn) gtk_widget_set_sensitive(a->shell.clipBtn, TRUE);
        setStatusLine(*a, clipText(reply), !reply);
        notifyUnlessFocused(*a, reply);
        if (then) then();
      },
      // Once up, the shell stays for the rest of the run; were it replaced
      // all the same, the outcome would still reach the user, and the new
      // screen's clip button and status line would be left to their own.
      [a, then](const tw::Result<std::string>& reply) {
        notifyUnlessFocused(*a, reply);
        if (then) then();
      });
}

}  // namespace tw::app
