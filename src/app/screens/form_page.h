#pragma once
// The form page of an action: one control per field, a status label, and the
// buttons that go back or run the action.
#include <gtk/gtk.h>

#include <cstddef>
#include <optional>
#include <string>

#include "core/types.h"

namespace tw::app {

struct App;

// One field of a form page and the control that edits it. For a "file" field
// w is the path entry, not the row around it.
struct FieldControl {
  tw::core::Field f;
  GtkWidget* w = nullptr;
  // A "file" field only: the path last chosen in the dialog as the file
  // system names it (bytes, not necessarily UTF-8), and the text the entry
  // was given for it, which is always UTF-8.
  std::string chosenPath;
  std::string chosenShown;
  // A text or multi-line field whose value the control does not hold as it
  // is (too long to lay out at once, or a zero byte in it): the value, sent
  // as it came while the control still shows the text it was given for it
  // (keptShown, a cut preview).
  std::optional<std::string> keptValue;
  std::string keptShown;
};

// Builds the action's form page and makes it the content.
void renderForm(App& app, tw::core::Action action);

// A value longer than this (in bytes) is not given to a text control whole:
// GTK lays out a line of text whole, on the main loop, when it is shown and
// at every change (some 20 ms for 16 KiB, seconds for megabytes), and
// GtkEntry keeps at most 65,535 bytes, silently dropping the rest. Such
// a control shows the value's start instead.
inline constexpr std::size_t kWholeValueBytes = 16u << 10;

// The current value of one control, as it is submitted.
std::string controlValue(const FieldControl& control);

// The file a "file" field's control names: the chosen file's real path while
// the entry still shows it, else the entry's text as the path typed by hand;
// "" for an empty entry.
std::string filePath(const FieldControl& control);

}  // namespace tw::app
