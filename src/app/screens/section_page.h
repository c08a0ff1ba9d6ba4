#pragma once
// A section's page: loading it, its data and action buttons, or its error.
#include <gtk/gtk.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/types.h"

namespace tw::app {

struct App;

// Data text longer than this goes into a lazily laid-out text view instead of
// a label: a wrapping label measures its whole text at once.
inline constexpr std::size_t kDataLabelLimit = 2048;

// Action buttons on a section page at most; later actions of the section are
// left out. A page with 9,990 buttons held the main loop for minutes.
inline constexpr std::size_t kSectionActions = 200;

// Shows "Lade Bereich …" and asks the service for the section; its page
// replaces the loading page unless another page has been opened meanwhile.
void loadSection(App& app, const std::string& id);
void renderSection(App& app, const tw::core::Section& section);
void renderError(App& app, std::string_view text);

}  // namespace tw::app
