// Creating a clip, from the top bar's button, a spoken command or a desktop
// shortcut: the request runs in the background, its outcome goes to the
// status line (and to a notification while the window is in the background).
#include "app/service/clip.h"

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/app.h"
#include "app/desktop/application.h"
#include "app/desktop/notifications.h"
#include "app/runtime/screen_jobs.h"
#include "app/status_report.h"

namespace tw::app {
namespace {

std::string clipText(const tw::Result<std::string>& reply) {
  return reply ? *reply : "Clip fehlgeschlagen: " + reply.error().message;
}

// The clip's address in a successful reply, "" if it holds none.
std::string replyAddress(const tw::Result<std::string>& reply) {
  return reply ? clipAddress(*reply) : std::string();
}

// A clip said while a game has the focus, or made from a desktop shortcut,
// would otherwise leave no trace where the user looks. With the clip's
// address the notification offers to open it: proof that the clip exists.
void notifyUnlessFocused(App& app, const tw::Result<std::string>& reply) {
  if (windowFocused(app)) return;
  const std::string address = replyAddress(reply);
  const NotificationButton open[] = {{"Clip öffnen", "app.open-clip", address.c_str()}};
  notify(app, "clip", reply ? "Clip erstellt" : "Clip fehlgeschlagen", clipText(reply), !reply,
         address.empty() ? std::span<const NotificationButton>() : open);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string clipAddress(std::string_view message) {
  // The first http: or https: link, in any case of its scheme, up to the
  // next white space; punctuation that ends the sentence is not part of it.
  std::string lower(message);
  for (char& c : lower) c = g_ascii_tolower(c);
  std::size_t at = std::string::npos;
  for (const char* scheme : {"http://", "https://"}) {
    const auto found = lower.find(scheme);
    if (found != std::string::npos && (at == std::string::npos || found < at)) at = found;
  }
  if (at == std::string::npos) return {};
  std::size_t end = at;
  while (end < message.size() && !isSpace(message[end]) && message[end] != '"') {
    ++end;
  }
  while (end > at &&
         std::string_view(".,;:!?)'").find(message[end - 1]) != std::string_view::npos) {
    --end;
  }
  std::string address(message.substr(at, end - at));
  const std::string_view rest = std::string_view(address).substr(address.find("//") + 2);
  return rest.empty() ? std::string() : address;
}

void createClip(App& app, const std::string& source, std::function<void()> then) {
  // One clip at a time, whoever asks: the button is insensitive meanwhile,
  // but a spoken command or a desktop shortcut can still arrive.
  if (app.clip.job.pending()) {
    tellStatus(app, "Clip wird bereits erstellt …", false);
    if (then) then();
    return;
  }
  if (app.shell.clipBtn) gtk_widget_set_sensitive(app.shell.clipBtn, FALSE);
  tellStatus(app, "Twitch-Clip wird erstellt …", false);
  App* a = &app;
  app.clip.job = runScreenJob(
      app, Scope::Root,
      [source, client = app.connection.client] {
        return client ? client->Execute("create_clip", {{"source", source}})
                      : tw::Result<std::string>(tw::Fail(""));
      },
      [a, then](const tw::Result<std::string>& reply) {
        if (a->shell.clipBtn) gtk_widget_set_sensitive(a->shell.clipBtn, TRUE);
        if (const std::string address = replyAddress(reply); !address.empty()) {
          tellStatusWithLink(*a, clipText(reply), address);
        } else {
          tellStatus(*a, clipText(reply), !reply);
        }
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
