// The status line, the top bar's second line: it keeps each text until the
// next one.
#include "app/screens/status_line.h"

#include "app/app.h"
#include "app/runtime/bridge.h"

namespace tw::app {

void setStatusLine(App& app, std::string_view text, bool danger) {
  if (!app.shell.status) return;
  setLineText(app.shell.status, text);
  if (danger) {
    addStyleClass(app.shell.status, "danger");
  } else {
    removeStyleClass(app.shell.status, "danger");
  }
  if (app.hooks.afterStatusText) app.hooks.afterStatusText(app, app.shell.status);
}

}  // namespace tw::app
