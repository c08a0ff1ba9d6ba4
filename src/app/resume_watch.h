#pragma once
// Tells when the machine has woken from suspend: logind's PrepareForSleep
// signal with false on the system bus. Without a system bus it never fires.
#include <gio/gio.h>

#include <functional>

namespace tw::app {

class ResumeWatch {
 public:
  // `resumed` runs on the main loop.
  explicit ResumeWatch(std::function<void()> resumed);
  ~ResumeWatch();
  ResumeWatch(const ResumeWatch&) = delete;
  ResumeWatch& operator=(const ResumeWatch&) = delete;

 private:
  static void onBus(GObject*, GAsyncResult* result, gpointer data);
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data);
  std::function<void()> resumed_;
  GCancellable* cancel_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
};

}  // namespace tw::app
