#pragma once
// The thin layer between the program and GTK: text hand-over with UTF-8
// repair, widget helpers with the program's standard settings, the click
// registry and the queue that carries steps from any thread to the main loop.
//
// Rule: widgets are created, changed and destroyed only on the main thread.
// A background task never calls GTK; it hands a step over with schedule().
#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/cut_text.h"

namespace tw::app {

// A callable without arguments or result, carrying what it needs.
using Action = std::function<void()>;

// --- text hand-over -------------------------------------------------------

// The text as GTK may take it: cut at an embedded zero byte, and every byte
// sequence that is not valid UTF-8 replaced by U+FFFD.
std::string validUTF8(std::string_view text);

// Calls fn with a zero-terminated, repaired copy of the text; the copy lives
// for the duration of the call only.
void withC(std::string_view text, const std::function<void(const char*)>& fn);
void with2C(std::string_view a, std::string_view b,
            const std::function<void(const char*, const char*)>& fn);
void with4C(std::string_view a, std::string_view b, std::string_view c,
            const std::function<void(const char*, const char*, const char*)>& fn);

// Copies a string GTK keeps; nullptr gives "".
std::string cstr(const char* s);
// Copies a string the caller owns and releases it with g_free; nullptr gives "".
std::string cstrOwned(char* s);

// --- widgets ----------------------------------------------------------------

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

// --- click registry and main-loop queue -----------------------------------

// Registers a click action; ids start at 1 and are never reused.
int addCB(Action action);
// Queues a step for one run on the main loop. Safe from any thread; steps
// queued one after another run in that order.
void schedule(Action step);

// Runs work on a detached background thread. The work must not touch GTK.
void runTask(std::function<void()> work);

// Bookkeeping, for tests and diagnostics.
struct BridgeStats {
  std::int64_t nextClickID = 0;  // id the next addCB will return
  std::int64_t nextQueueID = 0;  // id the next schedule will use
  std::size_t clickEntries = 0;  // live entries of the click registry
  std::size_t queueEntries = 0;  // steps waiting for the main loop
  int runningTasks = 0;          // background tasks not yet finished
};
BridgeStats bridgeStats();

}  // namespace tw::app

extern "C" {
// GLib reaches the program through these.
void tw_idle(int id);
void tw_on_click(GtkWidget* w, int id);
void tw_on_destroy(GtkWidget* w);
void runClickAction(std::int32_t id);
std::int32_t runScheduledStep(std::int32_t id);
}
