// The status line at the end of the top bar: made with its first text, and
// it keeps each text until the next one.
#include "app/app.h"
#include "app/bridge.h"

namespace tw::app {

void setStatusLine(App& app, std::string_view text, bool danger) {
  if (!app.topbar) return;
  if (!app.status) {
    app.status = label("", "muted");
    pack(app.topbar, app.status, false, 0);
  }
  setText(app.status, text);
  if (danger) {
    addStyleClass(app.status, "danger");
  } else {
    removeStyleClass(app.status, "danger");
  }
  gtk_widget_show_all(app.root);
  if (app.afterStatusText) app.afterStatusText(app, app.status);
}

}  // namespace tw::app
