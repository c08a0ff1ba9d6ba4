// A section's page: loading it, its data and action buttons, or its error.
#include "app/screens/section_page.h"

#include <string>
#include <utility>

#include "app/app.h"
#include "app/runtime/screen_jobs.h"
#include "app/runtime/widgets.h"
#include "app/screens/action_buttons.h"
#include "app/screens/shell.h"
#include "app/service/connection_watch.h"
#include "app/service/early_requests.h"
#include "core/format.h"

namespace tw::app {
namespace {

// The data text styled like a class-less label, but laid out lazily: a
// wrapping label measures all of its text before the first frame.
const char* const kDataViewCSS =
    "textview, textview text { background: transparent; background-image: none; border: 0; "
    "border-radius: 0; padding: 0; }";

GtkWidget* dataView(const std::string& text) {
  GtkWidget* view = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kDataViewCSS, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(view), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_USER + 1);
  g_object_unref(provider);
  setBuffer(view, text);
  return view;
}

}  // namespace

void loadSection(App& app, const std::string& id) {
  app.shell.sectionID = id;
  GtkWidget* loading = box(GTK_ORIENTATION_VERTICAL, 10);
  margins(loading, 28);
  pack(loading, label("Lade Bereich …", "muted"), false, 0);
  setContent(app, loading);
  app.shell.sectionPage = app.contentGen;
  // The reply is shown only while this load's page is still the content:
  // a later load, or any other page the user opened, supersedes it.
  App* a = &app;
  auto show = [a](const tw::Result<tw::core::Section>& reply) {
    if (!reply) {
      renderError(*a, "Bereich konnte nicht geladen werden: " + reply.error().message);
    } else {
      renderSection(*a, *reply);
      sectionLoaded(*a);
    }
    if (a->hooks.afterSection) a->hooks.afterSection(*a);
  };
  // The overview was asked for before the window was up (early_requests.h); if it
  // is here already, it replaces the loading page before that is drawn.
  if (id == "overview" && app.connection.earlyOverview &&
      app.connection.earlyOverview->client == app.connection.client) {
    auto early = std::exchange(app.connection.earlyOverview, nullptr);
    auto showEarly = [a, unreached = early->overviewUnreached,
                      show](const tw::Result<tw::core::Section>& reply) {
      show(reply);
      if (*unreached) serviceUnreached(*a);
    };
    if (auto reply = early->overview.take()) {
      showEarly(*reply);
    } else {
      early->overview.whenReady(
          handBack<tw::Result<tw::core::Section>>(app, Scope::Page, showEarly));
    }
    return;
  }
  runScreenJob(
      app, Scope::Page,
      [id, client = app.connection.client] {
        return client ? client->Section(id) : tw::Result<tw::core::Section>(tw::Fail(""));
      },
      show);
}

void renderError(App& app, std::string_view text) {
  GtkWidget* page = box(GTK_ORIENTATION_VERTICAL, 10);
  addStyleClass(page, "panel");
  margins(page, 28);
  pack(page, label(text, "danger"), false, 0);
  setContent(app, page);
  app.shell.sectionPage = app.contentGen;
}

void renderSection(App& app, const tw::core::Section& section) {
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  GtkWidget* page = box(GTK_ORIENTATION_VERTICAL, 14);
  margins(page, 26);
  pack(page, label(section.Title, "title", tw::core::kTitleChars), false, 0);
  pack(page, label(section.Description, "muted"), false, 0);

  GtkWidget* panel = box(GTK_ORIENTATION_VERTICAL, 8);
  addStyleClass(panel, "panel");
  std::string text = tw::core::FormatValue(section.Data, 0);
  if (text.empty()) text = "Keine Statusdaten.";
  // Short enough for a label is never cut.
  pack(panel, text.size() > kDataLabelLimit ? dataView(text) : label(text, {}, kDataLabelLimit),
       false, 0);
  pack(page, panel, false, 0);

  if (!section.Actions.empty()) pack(page, label("AKTIONEN", "eyebrow"), false, 4);
  App* a = &app;
  const auto& actions = section.Actions;
  for (std::size_t i = 0; i < actions.size() && i < kSectionActions; ++i) {
    pack(page,
         button(actions[i].Label, "action", [a, action = actions[i]] { handleAction(*a, action); }),
         false, 0);
  }

  gtk_container_add(GTK_CONTAINER(scroller), page);
  setContent(app, scroller);
  app.shell.sectionPage = app.contentGen;
}

}  // namespace tw::app
