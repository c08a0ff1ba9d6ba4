// The program's entry. Of the command line only --background (a start
// without the window, background_mode.h) and --gapplication-service (from the
// D-Bus service file) are read.
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "app/app.h"
#include "app/desktop/application.h"
#include "app/desktop/background_mode.h"
#include "app/desktop/environment.h"
#include "app/runtime/settings_writer.h"
#include "app/service/early_requests.h"
#include "app/start_hooks.h"
#include "app/voice_control/voice_switch.h"
#include "app/window.h"
#include "core/files.h"

int main(int argc, char** argv) {
  // Before the settings thread below: the environment is not changed again.
  tw::app::switchOffGL();
  tw::app::offerDarkThemeDefaults(tw::core::ExeDir());
  tw::app::takeActivationToken();

  // The window class and the desktop's name for the program.
  g_set_prgname(tw::app::kAppID);
  gdk_set_program_class(tw::app::kAppID);
  g_set_application_name("Tidewhistle Desktop");

  // Lives until the process ends; background tasks may still refer to it.
  auto* app = new tw::app::App;
  app->background.startedHidden = tw::app::backgroundRequested(argc, argv);
  // Filled below, taken by the first activation.
  auto early = std::make_shared<std::future<tw::app::EarlyStart>>();
  // Everything below, and the whole main loop, runs on this one thread. A
  // second start of the program never gets to the first activation: it hands
  // its activation to the running instance and ends. Made before the
  // settings thread: making it, GTK takes the launcher's start-up id out of
  // the environment, which must not change while another thread reads it.
  GtkApplication* gapp = tw::app::newApplication(*app, [app, early] {
    // Read long before GTK was up.
    tw::app::adoptEarlyStart(*app, early->get());
    tw::app::installStartHooks(*app);
    tw::app::init(*app);
  });

  // The settings are read, and with a stored token the first requests sent,
  // on a thread of their own while GTK starts below; what that thread needs
  // from the environment is read here, before GTK changes it further.
  *early = tw::app::startEarly(tw::app::kAppID, tw::app::readStartInput());

  const int status = tw::app::runApplication(gapp, argc, argv);

  // A recognizer that still listens ends with the window.
  tw::app::endVoice(*app);
  // The last settings change (switching voice off as the window closed, say)
  // reaches the file; only a disk that hangs is given up on.
  tw::app::waitForSettingsWritten(std::chrono::seconds(10));
  // The window is gone. Requests that still hang are abandoned: end here,
  // without running static destructors underneath detached threads.
  std::fflush(nullptr);
  _exit(status);
}
