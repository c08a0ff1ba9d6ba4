// The loading screen: the brand and one line saying what is under way.
#include "app/screens/loading_screen.h"

#include "app/app.h"
#include "app/runtime/widgets.h"
#include "app/screens/root_screen.h"

namespace tw::app {

GtkWidget* loadingFrame() {
  GtkWidget* b = box(GTK_ORIENTATION_VERTICAL, 10);
  margins(b, 80);
  pack(b, label("TIDEWHISTLE", "brand"), false, 0);
  return b;
}

void setRootLoading(App& app, std::string_view text) {
  GtkWidget* b = loadingFrame();
  pack(b, label(text, "muted"), false, 0);
  replaceRoot(app, b, Screen::Loading);
}

}  // namespace tw::app
