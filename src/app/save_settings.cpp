// Saving the settings the App record holds, and telling a failure.
#include "app/save_settings.h"

#include <string>
#include <utility>

#include "app/app.h"
#include "app/runtime/settings_writer.h"
#include "app/status_report.h"

namespace tw::app {

// Passes app.cfg to writeSettings and handles the result in a callback, which picks the place for
// a warning by the screen shown at that moment. The callback keeps a plain pointer, so app must
// outlive the write. then may be empty and runs last, after pendingWarning or the status line is
// up to date.
void saveSettings(App& app, std::function<void(bool written)> then) {
  App* a = &app;
  writeSettings(app.cfg, [a, then = std::move(then)](const tw::Status& written) {
    if (written) {
      a->pendingWarning.clear();
    } else {
      std::string warning =
          "Einstellungen konnten nicht gespeichert werden: " + written.error().message;
      if (a->screen == Screen::Shell) {
        tellStatus(*a, warning, true);
      } else {
        a->pendingWarning = std::move(warning);
      }
    }
    if (then) then(written.has_value());
  });
}

}  // namespace tw::app
