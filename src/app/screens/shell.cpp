// The navigation shell: sidebar, top bar and the content area that holds
// one page at a time.
#include "app/screens/shell.h"

#include <string>
#include <string_view>
#include <utility>

#include "app/app.h"
#include "app/desktop/tray_item.h"
#include "app/runtime/widgets.h"
#include "app/screens/root_screen.h"
#include "app/screens/section_page.h"
#include "app/screens/status_line.h"
#include "app/screens/voice_page.h"
#include "app/service/clip.h"
#include "app/service/connection_watch.h"
#include "app/voice_control/voice_switch.h"

namespace tw::app {
namespace {

std::string channelName(const tw::core::TextMap& channel) {
  for (const char* key : {"display_name", "login_name"}) {
    auto it = channel.find(key);
    if (it != channel.end() && !it->second.empty()) return it->second;
  }
  return {};
}

// The sidebar: the brand, one button per section (at most kSidebarSections)
// and the voice note. It scrolls on its own: a column of many sections would
// otherwise make the window as tall as the column, past the screen, and
// every frame of it costly to draw.
GtkWidget* sidebar(App& app) {
  App* a = &app;
  GtkWidget* column = box(GTK_ORIENTATION_VERTICAL, 8);
  addStyleClass(column, "sidebar");
  gtk_widget_set_size_request(column, 280, -1);
  margins(column, 18);
  pack(column, label("VARNHOLT", "eyebrow"), false, 0);
  pack(column, label("TIDEWHISTLE", "brand"), false, 4);
  pack(column, label("NATIVE DESKTOP 0.1.2a ALPHA", "eyebrow"), false, 12);
  // Every button costs the main loop its layout; a dashboard has a handful
  // of sections, and a manifest may list up to 10,000.
  const auto& sections = app.connection.manifest.Sections;
  for (std::size_t i = 0; i < sections.size() && i < kSidebarSections; ++i) {
    pack(column,
         button(sections[i].Title, "nav", [a, id = sections[i].ID] { loadSection(*a, id); }), false,
         0);
  }
  GtkWidget* note =
      label("Audio bleibt lokal · Sprachtrigger: Clip erstellen / Erstelle Clip", "muted");
  // A wrapping label asks for its whole text on one line; keep the column at
  // its set width and let the note wrap instead.
  gtk_label_set_max_width_chars(GTK_LABEL(note), 28);
  pack(column, note, false, 12);

  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  // A scroll bar that stays: an overlay one (GNOME's default) shows only
  // while the pointer moves over the column, and a column cut at the
  // window's edge then looks like the whole of it.
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller), FALSE);
  gtk_container_add(GTK_CONTAINER(scroller), column);
  return scroller;
}

// The voice label's state ("VOICE AKTIV", "MIKROFON GETRENNT", …) is what
// a glance at the bar must read; the microphone's name after " · " may give
// way. The label's least width is therefore that of its state followed by
// " …", set anew whenever its text or font changes; the rest of the text
// ends in "…" as room runs short, and the tooltip keeps it whole.
void keepStateWhole(GtkWidget* label) {
  static constexpr auto fit = +[](GtkWidget* l) {
    const std::string_view text = gtk_label_get_text(GTK_LABEL(l));
    const auto cut = text.find(" · ");
    const std::string shown =
        cut == std::string_view::npos ? std::string(text) : std::string(text.substr(0, cut)) + " …";
    PangoLayout* layout = gtk_widget_create_pango_layout(l, shown.c_str());
    int width = 0;
    pango_layout_get_pixel_size(layout, &width, nullptr);
    g_object_unref(layout);
    // A pixel to spare against rounding between this layout and the label's.
    gtk_widget_set_size_request(l, width + 2, -1);
  };
  g_signal_connect(label, "notify::label",
                   G_CALLBACK(+[](GtkWidget* l, GParamSpec*, gpointer) { fit(l); }), nullptr);
  g_signal_connect(label, "style-updated", G_CALLBACK(+[](GtkWidget* l, gpointer) { fit(l); }),
                   nullptr);
  fit(label);
}

// The top bar: texts that change (voice label, status line) never move the
// buttons under the pointer. Every text of the top row is one line with a
// bound width that gives way before the buttons do; the channel takes the
// room that is left, so the buttons stay at the right edge. The status line
// has a line of its own below, there from the start, so that neither its
// first message nor a long one changes the bar's width or height. Fills the
// top bar's handles of `shell`.
void topBar(App& app, Shell& shell) {
  App* a = &app;
  shell.topbar = box(GTK_ORIENTATION_VERTICAL, 6);
  addStyleClass(shell.topbar, "panel");
  margins(shell.topbar, 14);
  shell.topRow = box(GTK_ORIENTATION_HORIZONTAL, 10);
  GtkWidget* channel = label("", "status");
  oneLine(channel, kChannelChars);
  setLineText(channel, channelName(app.connection.manifest.Channel), tw::core::kTitleChars);
  pack(shell.topRow, channel, true, 0);
  shell.voiceStatus = label("", "voice-off");
  oneLine(shell.voiceStatus, kVoiceLabelChars);
  keepStateWhole(shell.voiceStatus);
  setLineText(shell.voiceStatus, "VOICE AUS");
  pack(shell.topRow, shell.voiceStatus, false, 0);
  pack(shell.topRow, button("Mikrofon", "btn-soft", [a] { renderVoiceSettings(*a); }), false, 0);
  pack(shell.topRow, button("Sprachsteuerung", "btn-soft", [a] { toggleVoice(*a); }), false, 0);
  shell.clipBtn = button("✂ CLIP ERSTELLEN", "btn-magenta", [a] { createClip(*a, "desktop"); });
  pack(shell.topRow, shell.clipBtn, false, 0);
  pack(shell.topbar, shell.topRow, false, 0);
  shell.status = makeStatusLine(app);
  pack(shell.topbar, shell.status, false, 0);
}

}  // namespace

void renderShell(App& app) {
  // Built aside: replaceRoot empties app.shell, the handles are set after it.
  GtkWidget* side = sidebar(app);
  Shell handles;
  topBar(app, handles);
  handles.main = box(GTK_ORIENTATION_VERTICAL, 0);
  handles.content = box(GTK_ORIENTATION_VERTICAL, 0);
  pack(handles.main, handles.topbar, false, 0);
  pack(handles.main, handles.content, true, 0);

  GtkWidget* shell = box(GTK_ORIENTATION_HORIZONTAL, 0);
  pack(shell, side, false, 0);
  pack(shell, handles.main, true, 0);
  replaceRoot(app, shell, Screen::Shell);
  app.shell = std::move(handles);
  trayStateChanged(app);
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
