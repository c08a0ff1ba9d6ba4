#pragma once
// Tells when the machine has woken from suspend: logind's PrepareForSleep
// signal with false on the system bus, subscribed once for the run and told
// to everything that listens (the connection's upkeep, the voice trigger).
// Without a system bus it never fires. The system bus may go away and come
// back (an update restarts it): that ends nothing here, and the watch takes
// the new bus once it is there. Main loop only.
#include <gio/gio.h>

#include <functional>
#include <map>

namespace tw::app {

struct App;

class ResumeWatch {
 public:
  ResumeWatch();
  ~ResumeWatch();
  ResumeWatch(const ResumeWatch&) = delete;
  ResumeWatch& operator=(const ResumeWatch&) = delete;

  // `resumed` runs on the main loop after each resume, until Forget(id).
  unsigned Listen(std::function<void()> resumed);
  void Forget(unsigned id);
  // logind is on the system bus: its signal tells of every resume.
  bool LogindPresent() const { return logind_; }

 private:
  void take(GDBusConnection* bus);
  void drop();
  void retakeLater();
  static void onSharedBus(GObject*, GAsyncResult* result, gpointer data);
  static void onOwnBus(GObject*, GAsyncResult* result, gpointer data);
  static void onClosed(GDBusConnection*, gboolean, GError*, gpointer data);
  static gboolean onRetake(gpointer data);
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data);
  static void onLogindAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data);
  static void onLogindVanished(GDBusConnection*, const gchar*, gpointer data);

  std::map<unsigned, std::function<void()>> listeners_;
  unsigned nextID_ = 1;
  GCancellable* cancel_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  gulong closedHandler_ = 0;
  guint subscription_ = 0;
  guint nameWatch_ = 0;
  bool logind_ = false;
  guint retake_ = 0;
  int retakes_ = 0;  // attempts since the bus went
};

// The run's one watch, made on first use; it lives as long as app.
ResumeWatch& resumeWatch(App& app);

}  // namespace tw::app
