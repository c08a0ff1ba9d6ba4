// The navigation shell: sidebar, top bar, the content area and its pages.
#include <string>
#include <utility>

#include "app/actions.h"
#include "app/app.h"
#include "app/application.h"
#include "app/bridge.h"
#include "app/startup.h"
#include "app/voice_page.h"
#include "core/format.h"

namespace tw::app {
namespace {

std::string channelName(const tw::core::TextMap& channel) {
  for (const char* key : {"display_name", "login_name"}) {
    auto it = channel.find(key);
    if (it != channel.end() && !it->second.empty()) return it->second;
  }
  return {};
}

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

void renderShell(App& app) {
  App* a = &app;
  GtkWidget* shell = box(GTK_ORIENTATION_HORIZONTAL, 0);

  GtkWidget* sidebar = box(GTK_ORIENTATION_VERTICAL, 8);
  addStyleClass(sidebar, "sidebar");
  gtk_widget_set_size_request(sidebar, 280, -1);
  margins(sidebar, 18);
  pack(sidebar, label("VARNHOLT", "eyebrow"), false, 0);
  pack(sidebar, label("TIDEWHISTLE", "brand"), false, 4);
  pack(sidebar, label("NATIVE DESKTOP 0.1.2a ALPHA", "eyebrow"), false, 12);
  for (const auto& s : app.manifest.Sections) {
    pack(sidebar, button(s.Title, "nav", [a, id = s.ID] { loadSection(*a, id); }), false, 0);
  }
  GtkWidget* note =
      label("Audio bleibt lokal · Sprachtrigger: Clip erstellen / Erstelle Clip", "muted");
  // A wrapping label asks for its whole text on one line; keep the column at
  // its set width and let the note wrap instead.
  gtk_label_set_max_width_chars(GTK_LABEL(note), 28);
  pack(sidebar, note, false, 12);

  GtkWidget* mainCol = box(GTK_ORIENTATION_VERTICAL, 0);

  GtkWidget* topbar = box(GTK_ORIENTATION_HORIZONTAL, 10);
  addStyleClass(topbar, "panel");
  margins(topbar, 14);
  pack(topbar, label(channelName(app.manifest.Channel), "status"), true, 0);
  GtkWidget* voiceStatus = label("VOICE AUS", "voice-off");
  pack(topbar, voiceStatus, false, 0);
  pack(topbar, button("Mikrofon", "btn-soft", [a] { renderVoiceSettings(*a); }), false, 0);
  GtkWidget* voiceBtn = button("Sprachsteuerung", "btn-soft", [a] { toggleVoice(*a); });
  pack(topbar, voiceBtn, false, 0);
  GtkWidget* clipBtn =
      button("✂ CLIP ERSTELLEN", "btn-magenta", [a] { createClip(*a, "desktop"); });
  pack(topbar, clipBtn, false, 0);

  GtkWidget* content = box(GTK_ORIENTATION_VERTICAL, 0);
  pack(mainCol, topbar, false, 0);
  pack(mainCol, content, true, 0);
  pack(shell, sidebar, false, 0);
  pack(shell, mainCol, true, 0);

  replaceRoot(app, shell, Screen::Shell);
  app.sidebar = sidebar;
  app.topbar = topbar;
  app.main = mainCol;
  app.content = content;
  app.voiceStatus = voiceStatus;
  app.voiceBtn = voiceBtn;
  app.clipBtn = clipBtn;
}

void setContent(App& app, GtkWidget* page) {
  if (!app.content) {
    // No shell to show it in: the page was never parented, so it is ours to drop.
    g_object_ref_sink(page);
    g_object_unref(page);
    return;
  }
  ++app.contentGen;
  GtkWidget* fresh = box(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_destroy(app.content);
  app.content = fresh;
  pack(app.main, fresh, true, 0);
  pack(fresh, page, true, 0);
  gtk_widget_show_all(app.root);
}

void loadSection(App& app, const std::string& id) {
  app.sectionID = id;
  GtkWidget* loading = box(GTK_ORIENTATION_VERTICAL, 10);
  margins(loading, 28);
  pack(loading, label("Lade Bereich …", "muted"), false, 0);
  setContent(app, loading);
  // The reply is shown only while this load's page is still the content:
  // a later load, or any other page the user opened, supersedes it.
  const std::uint64_t gen = app.contentGen;
  App* a = &app;
  // Runs on whichever thread has the reply.
  auto show = [a, gen](const tw::Result<tw::core::Section>& reply) {
    if (a->contentGen != gen) return;
    if (!reply) {
      renderError(*a, "Bereich konnte nicht geladen werden: " + reply.error().message);
    } else {
      renderSection(*a, *reply);
    }
    if (a->afterSection) a->afterSection(*a);
  };
  auto done = [show](tw::Result<tw::core::Section> reply) {
    schedule([show, reply = std::move(reply)] { show(reply); });
  };
  // The overview was asked for before the window was up (startup.h); if it
  // is here already, it replaces the loading page before that is drawn.
  if (id == "overview" && app.earlyOverview && app.earlyOverview->client == app.client) {
    auto early = std::exchange(app.earlyOverview, nullptr);
    if (auto reply = early->overview.take()) {
      show(*reply);
    } else {
      early->overview.whenReady(std::move(done));
    }
    return;
  }
  runTask([done = std::move(done), id, client = app.client] {
    done(client ? client->Section(id) : tw::Result<tw::core::Section>(tw::Fail("")));
  });
}

void renderError(App& app, std::string_view text) {
  GtkWidget* page = box(GTK_ORIENTATION_VERTICAL, 10);
  addStyleClass(page, "panel");
  margins(page, 28);
  pack(page, label(text, "danger"), false, 0);
  setContent(app, page);
}

void renderSection(App& app, const tw::core::Section& section) {
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  GtkWidget* page = box(GTK_ORIENTATION_VERTICAL, 14);
  margins(page, 26);
  pack(page, label(section.Title, "title"), false, 0);
  pack(page, label(section.Description, "muted"), false, 0);

  GtkWidget* panel = box(GTK_ORIENTATION_VERTICAL, 8);
  addStyleClass(panel, "panel");
  std::string text = tw::core::formatValue(section.Data, 0);
  if (text.empty()) text = "Keine Statusdaten.";
  pack(panel, text.size() > kDataLabelLimit ? dataView(text) : label(text), false, 0);
  pack(page, panel, false, 0);

  if (!section.Actions.empty()) pack(page, label("AKTIONEN", "eyebrow"), false, 4);
  App* a = &app;
  for (const auto& action : section.Actions) {
    pack(page, button(action.Label, "action", [a, action] { handleAction(*a, action); }), false, 0);
  }

  gtk_container_add(GTK_CONTAINER(scroller), page);
  setContent(app, scroller);
}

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

void createClip(App& app, const std::string& source) {
  if (app.clipBtn) gtk_widget_set_sensitive(app.clipBtn, FALSE);
  setStatusLine(app, "Twitch-Clip wird erstellt …", false);
  App* a = &app;
  runTask([a, source, client = app.client] {
    auto reply = client ? client->Execute("create_clip", {{"source", source}})
                        : tw::Result<std::string>(tw::Fail(""));
    schedule([a, reply = std::move(reply)] {
      // The shell, and with it the clip button, stays for the rest of the run.
      if (a->clipBtn) gtk_widget_set_sensitive(a->clipBtn, TRUE);
      const std::string text = reply ? *reply : "Clip fehlgeschlagen: " + reply.error().message;
      setStatusLine(*a, text, !reply);
      // A clip said while a game has the focus, or made from a desktop
      // shortcut, would otherwise leave no trace where the user looks.
      if (!windowFocused(*a)) {
        notify(*a, "clip", reply ? "Clip erstellt" : "Clip fehlgeschlagen", text, !reply);
      }
    });
  });
}

}  // namespace tw::app
