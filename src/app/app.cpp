// The App record's one operation: saving the settings it holds.
#include "app/app.h"

#include <string>
#include <utility>

#include "app/runtime/settings_writer.h"
#include "app/screens/status_line.h"

namespace tw::app {

// The callback keeps a plain pointer to app, which is valid because the record lives until the
// process ends.
void saveSettings(App& app, std::function<void(bool written)> then) {
  App* a = &app;
  writeSettings(app.cfg, [a, then = std::move(then)](const tw::Status& written) {
    if (written) {
      // A later success makes an earlier failure's warning outdated.
      a->pendingWarning.clear();
    } else {
      std::string warning =
          "Einstellungen konnten nicht gespeichert werden: " + written.error().message;
      // Judged when the result arrives, not when the save was asked for.
      if (a->screen == Screen::Shell) {
        setStatusLine(*a, warning, true);
      } else {
        a->pendingWarning = std::move(warning);
      }
    }
    if (then) then(written.has_value());
  });
}

}  // namespace tw::app
