// The navigation shell: sidebar, top bar and the content area that holds
// one page at a time.
#include "app/screens/shell.h"

#include <string>

#include "app/app.h"
#include "app/runtime/bridge.h"
#include "app/screens/section_page.h"
#include "app/screens/voice_page.h"
#include "app/service/clip.h"
#include "app/service/connection_watch.h"
#include "app/voice_control/voice_switch.h"
#include "app/window.h"

namespace tw::app {
namespace {

std::string channelName(const tw::core::TextMap& channel) {
  for (const char* key : {"display_name", "login_name"}) {
    auto it = channel.find(key);
    if (it != channel.end() && !it->second.empty()) return it->second;
  }
  return {};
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
  // Every button costs the main loop its layout; a dashboard has a handful
  // of sections, and a manifest may list up to 10,000.
  const auto& sections = app.manifest.Sections;
  for (std::size_t i = 0; i < sections.size() && i < kSidebarSections; ++i) {
    pack(sidebar,
         button(sections[i].Title, "nav", [a, id = sections[i].ID] { loadSection(*a, id); }), false,
         0);
  }
  GtkWidget* note =
      label("Audio bleibt lokal · Sprachtrigger: Clip erstellen / Erstelle Clip", "muted");
  // A wrapping label asks for its whole text on one line; keep the column at
  // its set width and let the note wrap instead.
  gtk_label_set_max_width_chars(GTK_LABEL(note), 28);
  pack(sidebar, note, false, 12);

  GtkWidget* mainCol = box(GTK_ORIENTATION_VERTICAL, 0);

  // The top bar: texts that change (voice label, status line) never move the
  // buttons under the pointer. Every text of the top row is one line with a
  // bound width that gives way before the buttons do; the channel takes the
  // room that is left, so the buttons stay at the right edge. The status line
  // has a line of its own below, there from the start, so that neither its
  // first message nor a long one changes the bar's width or height.
  GtkWidget* topbar = box(GTK_ORIENTATION_VERTICAL, 6);
  addStyleClass(topbar, "panel");
  margins(topbar, 14);
  GtkWidget* topRow = box(GTK_ORIENTATION_HORIZONTAL, 10);
  GtkWidget* channel = label("", "status");
  oneLine(channel, kChannelChars);
  setLineText(channel, channelName(app.manifest.Channel), tw::core::kTitleChars);
  pack(topRow, channel, true, 0);
  GtkWidget* voiceStatus = label("", "voice-off");
  oneLine(voiceStatus, kVoiceLabelChars);
  setLineText(voiceStatus, "VOICE AUS");
  pack(topRow, voiceStatus, false, 0);
  pack(topRow, button("Mikrofon", "btn-soft", [a] { renderVoiceSettings(*a); }), false, 0);
  pack(topRow, button("Sprachsteuerung", "btn-soft", [a] { toggleVoice(*a); }), false, 0);
  GtkWidget* clipBtn =
      button("✂ CLIP ERSTELLEN", "btn-magenta", [a] { createClip(*a, "desktop"); });
  pack(topRow, clipBtn, false, 0);
  pack(topbar, topRow, false, 0);
  GtkWidget* status = label("", "muted");
  oneLine(status, kStatusLineChars);
  pack(topbar, status, false, 0);

  GtkWidget* content = box(GTK_ORIENTATION_VERTICAL, 0);
  pack(mainCol, topbar, false, 0);
  pack(mainCol, content, true, 0);
  // The sidebar scrolls on its own: a column of many sections would
  // otherwise make the window as tall as the column, past the screen, and
  // every frame of it costly to draw.
  GtkWidget* sideScroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(sideScroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_container_add(GTK_CONTAINER(sideScroller), sidebar);
  pack(shell, sideScroller, false, 0);
  pack(shell, mainCol, true, 0);

  replaceRoot(app, shell, Screen::Shell);
  // Set after replaceRoot, which empties the record.
  app.shell.main = mainCol;
  app.shell.content = content;
  app.shell.topbar = topbar;
  app.shell.topRow = topRow;
  app.shell.status = status;
  app.shell.voiceStatus = voiceStatus;
  app.shell.clipBtn = clipBtn;
  watchShell(app);
}

void setContent(App& app, GtkWidget* page) {
  if (!app.shell.content) {
    // No shell to show it in: the page was never parented, so it is ours to drop.
    g_object_ref_sink(page);
    g_object_unref(page);
    return;
  }
  ++app.contentGen;
  // A page taller or wider than the room it gets scrolls (the microphone
  // page on a small screen, a long error): the window never grows past the
  // screen to hold it, and its last buttons stay within reach. A page that
  // scrolls by itself is taken as it is.
  if (!GTK_IS_SCROLLED_WINDOW(page)) page = scrolled(page);
  GtkWidget* fresh = box(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_destroy(app.shell.content);
  app.shell.content = fresh;
  pack(app.shell.main, fresh, true, 0);
  pack(fresh, page, true, 0);
  gtk_widget_show_all(app.root);
}

}  // namespace tw::app
