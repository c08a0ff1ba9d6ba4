// The widget helpers: every text they show passes the text hand-over.
#include "app/runtime/widgets.h"

#include <utility>

#include "app/runtime/gtk_text.h"
#include "app/runtime/main_loop.h"

namespace tw::app {

// Builds and adjusts GTK widgets, turning string views into C strings through withC on the way.
// Text for labels and buttons is first cut by CutText, while setBuffer hands over its text whole.
// The creating functions return a new widget that no container holds yet, so the caller has to
// place it. No state is kept between calls: setLineText builds on setText and then reads the
// result back from the label.
GtkWidget* box(GtkOrientation orientation, int spacing) {
  return gtk_box_new(orientation, spacing);
}

void addStyleClass(GtkWidget* w, std::string_view cssClass) {
  withC(cssClass,
        [&](const char* c) { gtk_style_context_add_class(gtk_widget_get_style_context(w), c); });
}

void removeStyleClass(GtkWidget* w, std::string_view cssClass) {
  withC(cssClass,
        [&](const char* c) { gtk_style_context_remove_class(gtk_widget_get_style_context(w), c); });
}

GtkWidget* label(std::string_view text, std::string_view cssClass, std::size_t maxChars) {
  GtkWidget* l = nullptr;
  // The callback fills l before withC returns, so the lines below can use it. GTK copies the text,
  // so t need not outlive the call.
  withC(tw::core::CutText(text, maxChars), [&](const char* t) { l = gtk_label_new(t); });
  gtk_label_set_xalign(GTK_LABEL(l), 0.0F);
  gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
  if (!cssClass.empty()) addStyleClass(l, cssClass);
  return l;
}

GtkWidget* button(std::string_view text, std::string_view cssClass, Action onClick) {
  GtkWidget* b = nullptr;
  withC(tw::core::CutText(text, tw::core::kTitleChars),
        [&](const char* t) { b = gtk_button_new_with_label(t); });
  if (!cssClass.empty()) addStyleClass(b, cssClass);
  tw_on_click(b, addCB(std::move(onClick)));
  return b;
}

void pack(GtkWidget* parent, GtkWidget* child, bool expand, unsigned padding) {
  // expand also serves as GTK's fill flag: a child either takes spare room and fills it, or keeps
  // to its requested size.
  gtk_box_pack_start(GTK_BOX(parent), child, expand, expand, padding);
}

GtkWidget* scrolled(GtkWidget* child) {
  GtkWidget* s = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(s), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  // A child that cannot scroll by itself, such as a box, is wrapped in a viewport by this call.
  gtk_container_add(GTK_CONTAINER(s), child);
  return s;
}

void margins(GtkWidget* w, int n) {
  gtk_widget_set_margin_top(w, n);
  gtk_widget_set_margin_bottom(w, n);
  gtk_widget_set_margin_start(w, n);
  gtk_widget_set_margin_end(w, n);
}

void setText(GtkWidget* l, std::string_view text, std::size_t maxChars) {
  if (!l) return;
  withC(tw::core::CutText(text, maxChars),
        [&](const char* t) { gtk_label_set_text(GTK_LABEL(l), t); });
}

void setBuffer(GtkWidget* view, std::string_view text) {
  withC(text, [&](const char* t) {
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), t, -1);
  });
}

void oneLine(GtkWidget* l, int maxChars) {
  GtkLabel* lab = GTK_LABEL(l);
  // label() turns wrapping on, so it has to go off here before the ellipsis can hold the text to
  // one line.
  gtk_label_set_line_wrap(lab, FALSE);
  gtk_label_set_single_line_mode(lab, TRUE);
  gtk_label_set_ellipsize(lab, PANGO_ELLIPSIZE_END);
  gtk_label_set_max_width_chars(lab, maxChars);
}

void setLineText(GtkWidget* l, std::string_view text, std::size_t maxChars) {
  if (!l) return;
  setText(l, text, maxChars);
  // Read back from the label, so the tooltip holds the text as cut to maxChars. The label owns the
  // string.
  const char* shown = gtk_label_get_text(GTK_LABEL(l));
  // Null removes the tooltip an earlier text left behind.
  gtk_widget_set_tooltip_text(l, *shown ? shown : nullptr);
}

void nameByCaption(GtkWidget* caption, GtkWidget* control) {
  // Set before the check for an empty caption, so the relation exists even when no name is given.
  gtk_label_set_mnemonic_widget(GTK_LABEL(caption), control);
  const char* name = gtk_label_get_text(GTK_LABEL(caption));
  // Without a caption the control keeps what names it now.
  if (!*name) return;
  if (AtkObject* acc = gtk_widget_get_accessible(control)) atk_object_set_name(acc, name);
}

void wheelScrollsPage(GtkWidget* combo) {
  // Stopping the emission skips the combo box's own handler, which would
  // step through its entries; returning "not handled" lets the event go on
  // to the widgets around it, the page's scrolled window among them.
  g_signal_connect(combo, "scroll-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) {
                     // This handler runs first because scroll-event calls the class's own handler
                     // last.
                     g_signal_stop_emission_by_name(w, "scroll-event");
                     return FALSE;
                   }),
                   nullptr);
}

}  // namespace tw::app
