// The status line as the parts below the screens reach it.
#include "app/status_report.h"

#include "app/app.h"

namespace tw::app {

void tellStatus(App& app, std::string_view text, bool danger) {
  if (app.status.text) app.status.text(app, text, danger);
}

void tellStatusWithLink(App& app, std::string_view text, std::string_view address) {
  if (app.status.link) app.status.link(app, text, address);
}

}  // namespace tw::app
