#include "app/environment.h"

namespace tw::app {
namespace {

// Written once in main before any other thread exists, read-only after.
bool glSwitchedOff = false;

}  // namespace

void switchOffGL() {
  if (g_getenv("GDK_GL")) return;
  g_setenv("GDK_GL", "disable", TRUE);
  glSwitchedOff = true;
}

gchar** childEnvironment() {
  gchar** env = g_get_environ();
  if (glSwitchedOff) env = g_environ_unsetenv(env, "GDK_GL");
  return env;
}

}  // namespace tw::app
