#include "app/application.h"

#include <gdk/gdk.h>

#include <string>
#include <utility>
#include <vector>

#include "app/bridge.h"
#include "app/clip.h"
#include "app/keep_running.h"
#include "app/notification_text.h"
#include "app/section_page.h"
#include "app/voice_switch.h"

namespace tw::app {
namespace {

struct Activation {
  App* app = nullptr;
  std::function<void()> first;
  bool started = false;
};

void onActivate(GApplication*, gpointer data) {
  auto* act = static_cast<Activation*>(data);
  if (!act->started) {
    act->started = true;
    act->first();
    return;
  }
  // Without a window the run is ending: it was closed for good.
  if (act->app->win) showWindow(*act->app);
}

// Why an action from outside cannot run yet, in the user's words.
std::string notReadyReason(const App& app) {
  switch (app.screen) {
    case Screen::Pairing:
      return "Tidewhistle ist noch nicht gekoppelt. Bitte zuerst im Fenster koppeln.";
    case Screen::ConnectError:
      return "Tidewhistle ist nicht verbunden. Bitte im Fenster erneut verbinden.";
    case Screen::None:
    case Screen::Loading:
    case Screen::Shell:
      break;
  }
  return "Tidewhistle verbindet sich noch mit dem Dienst.";
}

// An action sent before the shell is up (or before there is a window at all,
// when D-Bus started the program for the action) changes nothing and says why.
bool readyForAction(App& app, std::string_view title) {
  if (!app.win) g_application_activate(app.gapp);
  if (app.screen == Screen::Shell) return true;
  notify(app, "not-ready", title, notReadyReason(app));
  return false;
}

void onClipAction(GSimpleAction*, GVariant*, gpointer data) {
  App& app = *static_cast<App*>(data);
  if (!readyForAction(app, "Kein Clip erstellt")) return;
  createClip(app, "desktop");
}

void onVoiceAction(GSimpleAction*, GVariant*, gpointer data) {
  App& app = *static_cast<App*>(data);
  if (!readyForAction(app, "Sprachsteuerung nicht umgeschaltet")) return;
  toggleVoice(app);
}

void onShowAction(GSimpleAction*, GVariant*, gpointer data) {
  App& app = *static_cast<App*>(data);
  if (!app.win) {
    g_application_activate(app.gapp);
  } else {
    showWindow(app);
  }
}

void onQuitAction(GSimpleAction*, GVariant*, gpointer data) {
  quitForGood(*static_cast<App*>(data));
}

gboolean onReloadKey(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  App& app = *static_cast<App*>(data);
  if (app.screen == Screen::Shell && !app.shell.sectionID.empty()) {
    loadSection(app, app.shell.sectionID);
  }
  return TRUE;
}

gboolean onCloseKey(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  App& app = *static_cast<App*>(data);
  // As the window manager's close button does: the window goes, and with it
  // the application, or only out of sight (keep_running.h).
  gtk_window_close(GTK_WINDOW(app.win));
  return TRUE;
}

gboolean onQuitKey(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  quitForGood(*static_cast<App*>(data));
  return TRUE;
}

}  // namespace

GtkApplication* newApplication(App& app, std::function<void()> firstActivate) {
  GtkApplication* gapp = gtk_application_new(kAppID, G_APPLICATION_DEFAULT_FLAGS);
  app.gapp = G_APPLICATION(gapp);
  // Lives as long as the application object, which is the whole run.
  auto* act = new Activation{&app, std::move(firstActivate)};
  g_signal_connect_data(
      gapp, "activate", G_CALLBACK(onActivate), act,
      [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
      static_cast<GConnectFlags>(0));
  const GActionEntry actions[] = {
      {"clip", onClipAction, nullptr, nullptr, nullptr, {}},
      {"voice", onVoiceAction, nullptr, nullptr, nullptr, {}},
      {"show", onShowAction, nullptr, nullptr, nullptr, {}},
      {"quit", onQuitAction, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(gapp), actions, G_N_ELEMENTS(actions), &app);
  return gapp;
}

int runApplication(GtkApplication* gapp, int argc, char** argv) {
  std::vector<char*> args;
  args.push_back(argc > 0 ? argv[0] : const_cast<char*>("tidewhistle"));
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--gapplication-service") args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  if (backgroundRequested(argc, argv)) {
    // A start in the background while the program runs already (the login
    // entry after a start by hand) leaves that one as it is: no activation,
    // which would show its window.
    GApplication* g = G_APPLICATION(gapp);
    if (g_application_register(g, nullptr, nullptr) && g_application_get_is_remote(g)) return 0;
  }
  return g_application_run(G_APPLICATION(gapp), static_cast<int>(args.size() - 1), args.data());
}

void notify(App& app, const char* id, std::string_view title, std::string_view body, bool urgent,
            std::span<const NotificationButton> buttons) {
  if (!app.gapp) return;
  GNotification* n = nullptr;
  // Plain text, whatever the service sent: see notification_text.h.
  withC(notificationText(title), [&](const char* t) { n = g_notification_new(t); });
  if (!body.empty()) {
    withC(notificationText(body, kNotificationBodyMax),
          [&](const char* b) { g_notification_set_body(n, b); });
  }
  GIcon* icon = g_themed_icon_new(kAppID);
  g_notification_set_icon(n, icon);
  g_object_unref(icon);
  g_notification_set_priority(
      n, urgent ? G_NOTIFICATION_PRIORITY_HIGH : G_NOTIFICATION_PRIORITY_NORMAL);
  for (const NotificationButton& b : buttons) {
    withC(b.label, [&](const char* l) { g_notification_add_button(n, l, b.action); });
  }
  g_application_send_notification(app.gapp, id, n);
  g_object_unref(n);
}

bool windowFocused(const App& app) {
  return app.win && gtk_window_is_active(GTK_WINDOW(app.win));
}

void addShortcuts(App& app) {
  GtkAccelGroup* accel = gtk_accel_group_new();
  struct Key {
    guint key;
    GdkModifierType mods;
    GCallback fn;
  };
  const Key keys[] = {
      {GDK_KEY_F5, static_cast<GdkModifierType>(0), G_CALLBACK(onReloadKey)},
      {GDK_KEY_r, GDK_CONTROL_MASK, G_CALLBACK(onReloadKey)},
      {GDK_KEY_q, GDK_CONTROL_MASK, G_CALLBACK(onQuitKey)},
      {GDK_KEY_w, GDK_CONTROL_MASK, G_CALLBACK(onCloseKey)},
  };
  for (const Key& k : keys) {
    gtk_accel_group_connect(accel, k.key, k.mods, static_cast<GtkAccelFlags>(0),
                            g_cclosure_new(k.fn, &app, nullptr));
  }
  gtk_window_add_accel_group(GTK_WINDOW(app.win), accel);
  g_object_unref(accel);
}

}  // namespace tw::app
