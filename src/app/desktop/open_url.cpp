// Links go to the desktop's opener, xdg-open, as a child process of their own.
#include "app/desktop/open_url.h"

#include <string>

#include "app/desktop/environment.h"

namespace tw::app {
namespace {

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  }
  return true;
}

void reapOpener(GPid pid, gint, gpointer) {
  g_spawn_close_pid(pid);
}

// The links handed over: scheme http or https, in any case.
bool isWebLink(std::string_view link) {
  const auto colon = link.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = link.substr(0, colon);
  return asciiEqualFold(scheme, "http") || asciiEqualFold(scheme, "https");
}

}  // namespace

// Links come from the service. xdg-open also opens local files and launcher
// entries, so only web links are handed over; since such a link starts with
// its scheme, it can never be taken for an option either.
void openURL(std::string_view link) {
  if (link.empty() || !isWebLink(link)) return;
  // No shell: the link is the single argument. The opener gets the user's
  // environment; its standard streams are the null device.
  std::string program = "xdg-open";
  std::string arg = std::string(link.substr(0, link.find('\0')));
  char* argv[] = {program.data(), arg.data(), nullptr};
  const auto flags = static_cast<GSpawnFlags>(
      G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDIN_FROM_DEV_NULL |
      G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  GPid pid = 0;
  GError* error = nullptr;
  gchar** env = childEnvironment();
  const bool started = g_spawn_async(nullptr, argv, env, flags, nullptr, nullptr, &pid, &error);
  g_strfreev(env);
  if (!started) {
    // No opener on this desktop: nothing to show.
    g_clear_error(&error);
    return;
  }
  // The exit status is of no interest, but the process must not linger as a
  // zombie: the main loop reaps it whenever it ends.
  g_child_watch_add(pid, reapOpener, nullptr);
}

}  // namespace tw::app
