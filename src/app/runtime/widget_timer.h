#pragma once
// Timers that belong to a widget: removed when the widget is destroyed, so a
// timer never fires into a screen that is gone. Main loop only.
#include <gtk/gtk.h>

#include <functional>

namespace tw::app {

// The wait before reconnect attempt number `attempt` (0 first): 2, 4, 8, 16,
// 30, 60 seconds, then 60 seconds for every further attempt.
int backoffSeconds(int attempt);

// After `seconds`, runs done() once. With a tick, tick(left) runs at the
// start and then every second with the seconds still left (seconds, ...,
// 1). The timer belongs to owner under the name key: a second timer of the
// same name replaces the first, and destroying owner removes it unrun.
void startTimer(GtkWidget* owner, const char* key, int seconds, std::function<void()> done,
                std::function<void(int left)> tick = {});
// Removes the timer of that name, if any, unrun.
void stopTimer(GtkWidget* owner, const char* key);
// True while a timer of that name waits.
bool timerRunning(GtkWidget* owner, const char* key);

}  // namespace tw::app
