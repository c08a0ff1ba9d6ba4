#pragma once
// The control of a "select" field: a combo box for a few options, a scrolled
// list for many. A combo box measures every entry before it is drawn and
// again for its menu, some 0.5 ms each for an entry of 200 characters; a list
// in fixed-height mode measures one row and draws only those in view, so
// 10,000 options cost no more to show than ten.
#include <gtk/gtk.h>

#include <cstddef>
#include <optional>

#include "core/types.h"

namespace tw::app {

// More options than this make a list instead of a combo box.
inline constexpr std::size_t kMenuOptions = 50;

// The widget that goes on the page for the field. *control is the widget
// that holds the choice: the combo box itself, or the tree view inside the
// scrolled list. The option whose value is the field's own starts chosen;
// with none, nothing is chosen.
GtkWidget* selectControl(const tw::core::Field& field, GtkWidget** control);

// The index in field.Options of the chosen option, if any.
std::optional<std::size_t> chosenOption(GtkWidget* control);

}  // namespace tw::app
