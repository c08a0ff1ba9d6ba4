// The environment set up before GTK starts (OpenGL off, the dark theme's
// defaults, the launcher's activation token), and the one children get.
#include "app/desktop/environment.h"

#include <optional>

namespace tw::app {
namespace {

// Written once in main before any other thread exists, read-only after.
bool glSwitchedOff = false;
// XDG_CONFIG_DIRS as the user set it (nullopt: unset), once it was changed.
std::optional<std::string> userConfigDirs;
bool configDirsChanged = false;
// The launcher's token that GTK does not know of; written once in main
// before any other thread exists.
std::string launchTokenFound;

}  // namespace

void switchOffGL() {
  if (g_getenv("GDK_GL")) return;
  g_setenv("GDK_GL", "disable", TRUE);
  glSwitchedOff = true;
}

void offerDarkThemeDefaults(const std::string& dir) {
  if (dir.empty() || configDirsChanged) return;
  const char* given = g_getenv("XDG_CONFIG_DIRS");
  if (given) userConfigDirs = given;
  // Unset or empty means the default list, which must stay in front.
  std::string dirs = given && *given ? given : "/etc/xdg";
  char* ours = g_build_filename(dir.c_str(), "gtk_defaults", nullptr);
  dirs.append(G_SEARCHPATH_SEPARATOR_S).append(ours);
  g_free(ours);
  g_setenv("XDG_CONFIG_DIRS", dirs.c_str(), TRUE);
  configDirsChanged = true;
}

void takeActivationToken() {
  const char* token = g_getenv("XDG_ACTIVATION_TOKEN");
  if (!token) return;
  const char* startupID = g_getenv("DESKTOP_STARTUP_ID");
  if (*token && !(startupID && *startupID) && g_utf8_validate(token, -1, nullptr)) {
    launchTokenFound = token;
  }
  g_unsetenv("XDG_ACTIVATION_TOKEN");
}

const std::string& launchToken() {
  return launchTokenFound;
}

gchar** childEnvironment() {
  gchar** env = g_get_environ();
  if (glSwitchedOff) env = g_environ_unsetenv(env, "GDK_GL");
  if (configDirsChanged) {
    env = userConfigDirs ? g_environ_setenv(env, "XDG_CONFIG_DIRS", userConfigDirs->c_str(), TRUE)
                         : g_environ_unsetenv(env, "XDG_CONFIG_DIRS");
  }
  return env;
}

}  // namespace tw::app
