#pragma once
// Widget helpers with the program's standard settings: boxes, labels cut to
// a bounded length, buttons whose clicks go through the click registry,
// one-line labels, captions that name their control. Main loop only.
#include <gtk/gtk.h>

#include <cstddef>
#include <string_view>

#include "app/runtime/action.h"
#include "core/cut_text.h"

namespace tw::app {

GtkWidget* box(GtkOrientation orientation, int spacing);
void addStyleClass(GtkWidget* w, std::string_view cssClass);
void removeStyleClass(GtkWidget* w, std::string_view cssClass);
// Left-aligned, wrapping label; the class is added when not empty. The text
// is cut to maxChars characters (tw::core::CutText): a wrapping label lays
// out its whole text at once, on the main loop, and texts from the service
// come in any length. Titles and captions pass kTitleChars.
GtkWidget* label(std::string_view text, std::string_view cssClass = {},
                 std::size_t maxChars = tw::core::kMessageChars);
// Button whose click runs the action on the main loop; its text is cut to
// kTitleChars characters.
GtkWidget* button(std::string_view text, std::string_view cssClass, Action onClick);
void pack(GtkWidget* box, GtkWidget* child, bool expand, unsigned padding);
// A scrolled window around child, with scroll bars where it needs them.
GtkWidget* scrolled(GtkWidget* child);
void margins(GtkWidget* w, int n);
// Replaces a label's text, cut as label() cuts it.
void setText(GtkWidget* label, std::string_view text,
             std::size_t maxChars = tw::core::kMessageChars);
void setBuffer(GtkWidget* textView, std::string_view text);
// Keeps a label to one line of at most about maxChars characters, cut with
// "…" at the end when it has less room: a label that wraps or grows with its
// text moves whatever stands beside it. Its height no longer depends on the
// text either. Set its text with setLineText, which puts the whole text in
// the tooltip.
void oneLine(GtkWidget* label, int maxChars);
void setLineText(GtkWidget* label, std::string_view text,
                 std::size_t maxChars = tw::core::kMessageChars);
// Makes caption the accessible name of control and relates the two
// (labelled-by / label-for), as assistive technology reads a form. GTK
// records the relation but leaves the name empty, or takes it from the
// control's own text (a combo box's active entry, a check box's "Aktiv").
void nameByCaption(GtkWidget* caption, GtkWidget* control);
// A combo box in a scrolled page: the wheel over it scrolls the page instead
// of changing its choice behind the user's back; a choice changes by click
// or keys only.
void wheelScrollsPage(GtkWidget* combo);

}  // namespace tw::app
