#pragma once
// What a click on a section's action button does: reload, open a link, show
// the action's form page, or submit it at once. All of it runs on the main
// loop; requests run in the background (screen_jobs.h).
#include <gtk/gtk.h>

#include <string>
#include <string_view>

#include "app/app.h"
#include "core/client.h"
#include "core/types.h"

namespace tw::app {

// Runs on the main loop with the button's own copy of the action.
void handleAction(App& app, tw::core::Action action);

// Submits the action in a background task and returns at once. The outcome
// goes to status, a label of the page shown right now, or to the top bar's
// status line when status is null. A label whose page has been replaced by
// the time the outcome arrives is left alone; the outcome then goes to the
// status line.
// files: the paths chosen in the form's "file" fields (uploaded by a
// multipart post only). runButton, a button of the same page, is made
// sensitive again with the outcome.
void runActionWithStatus(App& app, tw::core::FormValues values, GtkWidget* status,
                         tw::core::Action action, tw::core::FileChoices files = {},
                         GtkWidget* runButton = nullptr);

}  // namespace tw::app
