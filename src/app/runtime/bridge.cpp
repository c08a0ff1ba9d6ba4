// The bridge to GTK: text repair and cutting, the widget helpers, the click
// registry and the main-loop queue with its C shims.
#include "app/runtime/bridge.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/utf8.h"

namespace tw::app {
namespace {

using SharedAction = std::shared_ptr<const Action>;

// One lock over both counters and both maps. It is never held while an
// action runs or while GLib is called, so actions may register buttons or
// queue steps themselves.
struct BridgeState {
  std::mutex mu;
  std::int64_t nextClick = 1;
  std::int64_t nextQueue = 1;
  std::map<std::int64_t, SharedAction> clicks;
  std::map<std::int64_t, Action> queue;
  int running = 0;
};

// Never destroyed: detached tasks may still call schedule() while the process
// ends, and must not find a destructed lock.
BridgeState& state() {
  static BridgeState* s = new BridgeState;
  return *s;
}

// Ids travel through GLib's user-data pointer and come back as 32-bit ints.
gpointer idToPointer(std::int64_t id) {
  return GINT_TO_POINTER(static_cast<gint>(id));
}

void onClicked(GtkWidget*, gpointer data) {
  runClickAction(GPOINTER_TO_INT(data));
}

// The click can no longer arrive once its button is gone, so its action and
// everything the action captured are released with the button.
void onClickHandlerGone(gpointer data, GClosure*) {
  SharedAction gone;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    auto it = s.clicks.find(GPOINTER_TO_INT(data));
    if (it == s.clicks.end()) return;
    gone = std::move(it->second);
    s.clicks.erase(it);
  }
  // `gone` is destroyed here, outside the lock.
}

gboolean onIdle(gpointer data) {
  return runScheduledStep(GPOINTER_TO_INT(data)) ? TRUE : FALSE;
}

// Only for a window that runs its own gtk_main; an application object ends
// its loop by itself when its window goes.
void onDestroyQuit(GtkWidget*, gpointer) {
  if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace

std::string validUTF8(std::string_view text) {
  return tw::core::RepairUtf8(text, tw::core::Nul::Cut);
}

void withC(std::string_view text, const std::function<void(const char*)>& fn) {
  const std::string copy = validUTF8(text);
  fn(copy.c_str());
}

void with2C(std::string_view a, std::string_view b,
            const std::function<void(const char*, const char*)>& fn) {
  const std::string ca = validUTF8(a);
  const std::string cb = validUTF8(b);
  fn(ca.c_str(), cb.c_str());
}

void with4C(std::string_view a, std::string_view b, std::string_view c,
            const std::function<void(const char*, const char*, const char*)>& fn) {
  const std::string ca = validUTF8(a);
  const std::string cb = validUTF8(b);
  const std::string cc = validUTF8(c);
  fn(ca.c_str(), cb.c_str(), cc.c_str());
}

std::string cstr(const char* s) {
  return s ? std::string(s) : std::string();
}

std::string cstrOwned(char* s) {
  if (!s) return {};
  std::string copy(s);
  g_free(s);
  return copy;
}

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
  gtk_box_pack_start(GTK_BOX(parent), child, expand, expand, padding);
}

GtkWidget* scrolled(GtkWidget* child) {
  GtkWidget* s = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(s), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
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
  gtk_label_set_line_wrap(lab, FALSE);
  gtk_label_set_single_line_mode(lab, TRUE);
  gtk_label_set_ellipsize(lab, PANGO_ELLIPSIZE_END);
  gtk_label_set_max_width_chars(lab, maxChars);
}

void setLineText(GtkWidget* l, std::string_view text, std::size_t maxChars) {
  if (!l) return;
  setText(l, text, maxChars);
  const char* shown = gtk_label_get_text(GTK_LABEL(l));
  gtk_widget_set_tooltip_text(l, *shown ? shown : nullptr);
}

void nameByCaption(GtkWidget* caption, GtkWidget* control) {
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
                     g_signal_stop_emission_by_name(w, "scroll-event");
                     return FALSE;
                   }),
                   nullptr);
}

int addCB(Action action) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  const std::int64_t id = s.nextClick++;
  s.clicks[id] = std::make_shared<const Action>(std::move(action));
  return static_cast<int>(id);
}

void schedule(Action step) {
  auto& s = state();
  std::int64_t id = 0;
  {
    std::lock_guard lock(s.mu);
    id = s.nextQueue++;
    s.queue[id] = std::move(step);
  }
  tw_idle(static_cast<int>(id));
}

void runTask(std::function<void()> work) {
  auto& s = state();
  {
    std::lock_guard lock(s.mu);
    ++s.running;
  }
  std::thread([work = std::move(work)]() mutable {
    work();
    // Drop what the work captured before the task counts as finished.
    work = nullptr;
    auto& st = state();
    std::lock_guard lock(st.mu);
    --st.running;
  }).detach();
}

BridgeStats bridgeStats() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return BridgeStats{s.nextClick, s.nextQueue, s.clicks.size(), s.queue.size(), s.running};
}

}  // namespace tw::app

// GLib's callbacks and the C entries live outside the namespace.
using namespace tw::app;  // NOLINT(google-build-using-namespace)

extern "C" {

void tw_idle(int id) {
  g_idle_add(onIdle, idToPointer(id));
}

void tw_on_click(GtkWidget* w, int id) {
  // The destroy notifier runs when the handler goes, that is when the button
  // is destroyed; it releases the registry entry.
  g_signal_connect_data(w, "clicked", G_CALLBACK(onClicked), idToPointer(id), onClickHandlerGone,
                        static_cast<GConnectFlags>(0));
}

void tw_on_destroy(GtkWidget* w) {
  g_signal_connect_data(w, "destroy", G_CALLBACK(onDestroyQuit), nullptr, nullptr,
                        static_cast<GConnectFlags>(0));
}

void runClickAction(std::int32_t id) {
  tw::app::SharedAction action;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    auto it = s.clicks.find(id);
    if (it == s.clicks.end()) return;
    // A copy of the handle: the action may destroy its own button, which
    // releases the registry entry while the action is still running.
    action = it->second;
  }
  if (action && *action) (*action)();
}

std::int32_t runScheduledStep(std::int32_t id) {
  tw::app::Action step;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    auto it = s.queue.find(id);
    if (it != s.queue.end()) {
      step = std::move(it->second);
      s.queue.erase(it);
    }
  }
  if (step) step();
  return 0;
}

}  // extern "C"
