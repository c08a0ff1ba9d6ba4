// The status line at the end of the top bar: made with its first text, and
// it keeps each text until the next one.
#include "app/status_line.h"

#include "app/app.h"
#include "app/bridge.h"

namespace tw::app {

void setStatusLine(App& app, std::string_view text, bool danger) {
  if (!app.shell.topbar) return;
  if (!app.shell.status) {
    app.shell.status = label("", "muted");
    pack(app.shell.topbar, app.shell.status, false, 0);
  }
  setText(app.shell.status, text);
  if (danger) {
    addStyleClass(app.shell.status, "danger");
  } else {
    removeStyleClass(app.shell.status, "danger");
  }
  gtk_widget_show_all(app.root);
  if (app.hooks.afterStatusText) app.hooks.afterStatusText(app, app.shell.status);
}

}  // namespace tw::app
