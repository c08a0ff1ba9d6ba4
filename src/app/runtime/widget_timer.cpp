// Timers tied to a widget: removed with it.
#include "app/runtime/widget_timer.h"

#include <array>
#include <string>
#include <utility>

namespace tw::app {
namespace {

struct Timer {
  GtkWidget* owner = nullptr;
  std::string key;
  int left = 0;
  std::function<void()> done;
  std::function<void(int)> tick;
  guint source = 0;
  gulong ownerGone = 0;
};

// Unhooks the timer from its owner; the source itself is left to the caller.
void detach(Timer* t) {
  if (t->ownerGone) g_signal_handler_disconnect(t->owner, t->ownerGone);
  t->ownerGone = 0;
  g_object_set_data(G_OBJECT(t->owner), t->key.c_str(), nullptr);
}

gboolean onTimer(gpointer data) {
  auto* t = static_cast<Timer*>(data);
  if (t->tick) {
    t->left -= 1;
    if (t->left > 0) {
      t->tick(t->left);
      return G_SOURCE_CONTINUE;
    }
  }
  // done() may destroy the owner or start the next timer of the same name:
  // this one is unhooked first and freed by its source once it returns.
  detach(t);
  t->source = 0;
  auto done = std::move(t->done);
  if (done) done();
  return G_SOURCE_REMOVE;
}

void freeTimer(gpointer data) {
  delete static_cast<Timer*>(data);
}

void onOwnerGone(GtkWidget*, gpointer data) {
  auto* t = static_cast<Timer*>(data);
  const guint source = t->source;
  detach(t);
  if (source) g_source_remove(source);  // frees t
}

}  // namespace

int backoffSeconds(int attempt) {
  static constexpr std::array<int, 6> kSteps = {2, 4, 8, 16, 30, 60};
  if (attempt < 0) attempt = 0;
  return attempt < static_cast<int>(kSteps.size()) ? kSteps[static_cast<std::size_t>(attempt)]
                                                   : kSteps.back();
}

void stopTimer(GtkWidget* owner, const char* key) {
  auto* t = static_cast<Timer*>(g_object_get_data(G_OBJECT(owner), key));
  if (t) onOwnerGone(owner, t);
}

bool timerRunning(GtkWidget* owner, const char* key) {
  return owner && g_object_get_data(G_OBJECT(owner), key) != nullptr;
}

void startTimer(GtkWidget* owner, const char* key, int seconds, std::function<void()> done,
                std::function<void(int left)> tick) {
  stopTimer(owner, key);
  auto* t = new Timer{owner, key, seconds, std::move(done), std::move(tick), 0, 0};
  if (t->tick) {
    t->tick(seconds);
    t->source = g_timeout_add_full(G_PRIORITY_DEFAULT, 1000, onTimer, t, freeTimer);
  } else {
    t->source = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(seconds) * 1000, onTimer,
                                   t, freeTimer);
  }
  g_object_set_data(G_OBJECT(owner), key, t);
  t->ownerGone = g_signal_connect(owner, "destroy", G_CALLBACK(onOwnerGone), t);
}

}  // namespace tw::app
