// The status line, the top bar's second line: built here, it keeps each
// text until the next one.
#include "app/screens/status_line.h"

#include <string>
#include <string_view>

#include "app/app.h"
#include "app/desktop/open_url.h"
#include "app/runtime/gtk_text.h"
#include "app/runtime/widgets.h"
#include "core/cut_text.h"

namespace tw::app {
namespace {

std::string escaped(std::string_view text) {
  std::string out;
  withC(text, [&](const char* t) { out = cstrOwned(g_markup_escape_text(t, -1)); });
  return out;
}

// Links of the status line go to the program's opener (web links only), not
// to GTK's own handler.
gboolean onStatusLink(GtkLabel*, const gchar* uri, gpointer) {
  openURL(uri);
  return TRUE;
}

}  // namespace

GtkWidget* makeStatusLine(App& app) {
  app.status = {setStatusLine, setStatusLineWithLink};
  GtkWidget* line = label("", "muted");
  oneLine(line, kStatusLineChars);
  g_signal_connect(line, "activate-link", G_CALLBACK(onStatusLink), nullptr);
  return line;
}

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

void setStatusLineWithLink(App& app, std::string_view text, std::string_view address) {
  setStatusLine(app, text, false);
  GtkWidget* line = app.shell.status;
  if (!line || address.empty()) return;
  // What the line shows: the text as setLineText cut it.
  const std::string shown = tw::core::CutText(text, tw::core::kMessageChars);
  const auto at = shown.find(address);
  if (at == std::string::npos) return;
  const std::string markup = escaped(shown.substr(0, at)) + "<a href=\"" + escaped(address) +
                             "\">" + escaped(address) + "</a>" +
                             escaped(shown.substr(at + address.size()));
  withC(markup, [&](const char* m) { gtk_label_set_markup(GTK_LABEL(line), m); });
}

}  // namespace tw::app
