// The shell's upkeep of its connection: the session renewal, the "OFFLINE"
// mark and its probes, and what a resume does.
#include "app/service/connection_watch.h"

#include <atomic>
#include <memory>

#include "app/app.h"
#include "app/desktop/tray_item.h"
#include "app/runtime/screen_jobs.h"
#include "app/runtime/widget_timer.h"
#include "app/runtime/widgets.h"

namespace tw::app {
namespace {

constexpr const char* kWatch = "tw-shell-watch";
constexpr const char* kProbeTimer = "tw-probe";
constexpr const char* kRenewTimer = "tw-renew";

// Read by the client's listener on request threads.
struct Flags {
  std::atomic<bool> alive{true};
  std::atomic<bool> offline{false};
};

// Belongs to the shell's root widget and goes with it.
struct ShellWatch {
  std::shared_ptr<Flags> flags = std::make_shared<Flags>();
  bool offline = false;
  // Probes since a section last loaded: a service whose sessions answer
  // while its sections break off brings the shell back offline at once, and
  // its probes must keep slowing down rather than start over each time.
  int attempt = 0;
  Job probe;
  Job renewal;
};

void freeWatch(gpointer data) {
  auto* w = static_cast<ShellWatch*>(data);
  w->flags->alive = false;
  delete w;
}

ShellWatch* watchOf(App& app) {
  if (app.screen != Screen::Shell || !app.root) return nullptr;
  return static_cast<ShellWatch*>(g_object_get_data(G_OBJECT(app.root), kWatch));
}

tw::Result<tw::core::Session> startSession(const std::shared_ptr<tw::core::Client>& client) {
  return client ? client->StartSession() : tw::Result<tw::core::Session>(tw::Fail(""));
}

void showMark(App& app, bool on) {
  if (on && !app.shell.offline && app.shell.topRow) {
    // Beside the channel name, the top row's first child.
    app.shell.offline = label("OFFLINE", "danger");
    pack(app.shell.topRow, app.shell.offline, false, 0);
    gtk_box_reorder_child(GTK_BOX(app.shell.topRow), app.shell.offline, 1);
    gtk_widget_show(app.shell.offline);
  } else if (!on && app.shell.offline) {
    gtk_widget_destroy(app.shell.offline);
    app.shell.offline = nullptr;
  }
  trayStateChanged(app);
}

// The window reloads the section only while the user looks at it: a form's
// input or the microphone page stays as it is. False when nothing was
// reloaded.
bool reloadSectionShown(App& app) {
  const auto& back = app.connection.events.serviceBack;
  return back && back(app);
}

void probe(App& app, ShellWatch& w);

void scheduleProbe(App& app, ShellWatch& w) {
  App* a = &app;
  const int wait = backoffSeconds(w.attempt++);
  startTimer(app.root, kProbeTimer, wait, [a] {
    if (ShellWatch* w = watchOf(*a)) probe(*a, *w);
  });
  if (app.hooks.probeScheduled) app.hooks.probeScheduled(app, wait);
}

void backOnline(App& app, ShellWatch& w) {
  w.offline = false;
  w.flags->offline = false;
  stopTimer(app.root, kProbeTimer);
  showMark(app, false);
  // The section's load says whether the service is back for more than a
  // session (sectionLoaded). Without one, nothing follows by itself that
  // could break off: the next outage is news and starts the back-off anew.
  if (!reloadSectionShown(app)) w.attempt = 0;
}

void probe(App& app, ShellWatch& w) {
  if (w.probe.pending()) return;
  stopTimer(app.root, kProbeTimer);
  App* a = &app;
  w.probe = runScreenJob(
      app, Scope::Root, [client = app.connection.client] { return startSession(client); },
      [a](const tw::Result<tw::core::Session>& session) {
        ShellWatch* w = watchOf(*a);
        if (!w || !w->offline) return;
        if (session) {
          backOnline(*a, *w);
        } else {
          scheduleProbe(*a, *w);
        }
      });
}

void goOffline(App& app, ShellWatch& w) {
  w.offline = true;
  w.flags->offline = true;
  showMark(app, true);
  scheduleProbe(app, w);
}

// A request reached the service or failed to.
void reached(App& app, bool reached) {
  ShellWatch* w = watchOf(app);
  if (!w) return;
  if (!reached) {
    if (!w->offline) goOffline(app, *w);
  } else if (w->offline) {
    // Something got through: no need to wait for the next probe.
    probe(app, *w);
  }
}

void renew(App& app, ShellWatch& w, bool reload) {
  if (w.renewal.pending()) return;
  App* a = &app;
  w.renewal = runScreenJob(
      app, Scope::Root, [client = app.connection.client] { return startSession(client); },
      [a, reload](const tw::Result<tw::core::Session>& session) {
        if (session && reload) reloadSectionShown(*a);
      });
}

void startRenewTimer(App& app) {
  App* a = &app;
  startTimer(app.root, kRenewTimer, kRenewSeconds, [a] {
    ShellWatch* w = watchOf(*a);
    if (!w) return;
    renew(*a, *w, false);
    startRenewTimer(*a);
  });
}

}  // namespace

void watchShell(App& app) {
  auto* w = new ShellWatch;
  g_object_set_data_full(G_OBJECT(app.root), kWatch, w, freeWatch);
  if (app.connection.client) {
    App* a = &app;
    app.connection.client->SetReachabilityListener([a, flags = w->flags](bool ok) {
      // Only news goes to the main loop: a failure while online, a reply
      // while offline.
      if (!flags->alive || ok != flags->offline.load()) return;
      schedule([a, ok] { reached(*a, ok); });
    });
  }
  startRenewTimer(app);
}

void afterResume(App& app) {
  ShellWatch* w = watchOf(app);
  if (!w) return;
  if (app.connection.client) app.connection.client->DropIdleConnections();
  if (w->offline) {
    // The probe is the renewal, and its success reloads.
    probe(app, *w);
  } else {
    renew(app, *w, true);
  }
  startRenewTimer(app);
}

void serviceUnreached(App& app) {
  reached(app, false);
}

void sectionLoaded(App& app) {
  if (ShellWatch* w = watchOf(app)) w->attempt = 0;
}

void probeNow(App& app) {
  ShellWatch* w = watchOf(app);
  if (w && w->offline) probe(app, *w);
}

}  // namespace tw::app
