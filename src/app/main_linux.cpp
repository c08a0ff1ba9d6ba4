// The program's entry. No command line is read.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>

#include "app/app.h"
#include "app/bench_hook.h"
#include "app/voice_page.h"

int main() {
  // Everything below, and the whole main loop, runs on this one thread.
  gtk_init(nullptr, nullptr);

  // A configuration that cannot be read leaves the defaults; nothing to report.
  auto loaded = tw::core::LoadConfig();
  // Lives until the process ends; background tasks may still refer to it.
  auto* app = new tw::app::App;
  app->cfg = std::move(loaded.config);
  tw::app::installBenchHook(*app);
  tw::app::init(*app);
  gtk_main();

  // A recognizer that still listens ends with the window.
  tw::app::endVoice(*app);
  // The window is gone. Requests that still hang are abandoned: end here,
  // without running static destructors underneath detached threads.
  std::fflush(nullptr);
  _exit(0);
}
