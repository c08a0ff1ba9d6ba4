// The GtkApplication subclass: single instance, activation tokens from the
// platform data, and the D-Bus actions clip, voice, show, quit and open-clip.
#include "app/desktop/application.h"

#include <gdk/gdk.h>

#include <string>
#include <utility>
#include <vector>

#include "app/desktop/background_mode.h"
#include "app/desktop/environment.h"
#include "app/desktop/notifications.h"
#include "app/desktop/open_url.h"
#include "app/service/clip.h"
#include "app/voice_control/voice_switch.h"

namespace tw::app {
namespace {

// The application object: GtkApplication, which also reads the platform data
// of whatever reaches it over D-Bus (a second start, a launcher, a click on a
// notification) for the activation token the window needs to come to the
// front. GTK 3 itself knows only "desktop-startup-id", and applies it to the
// display alone.
struct TwApplication {
  GtkApplication parent;
  App* app;
  std::function<void()> firstActivate;
  bool started;
};
struct TwApplicationClass {
  GtkApplicationClass parent;
};

G_DEFINE_TYPE(TwApplication, tw_application, GTK_TYPE_APPLICATION)

TwApplication* self(gpointer gapp) {
  return reinterpret_cast<TwApplication*>(gapp);
}

void tw_application_init(TwApplication* a) {
  a->app = nullptr;
  a->started = false;
  new (&a->firstActivate) std::function<void()>();
}

void finalizeApplication(GObject* object) {
  self(object)->firstActivate.~function();
  G_OBJECT_CLASS(tw_application_parent_class)->finalize(object);
}

// The newer key first: a launcher or a desktop shell with a newer GLib sends
// both, one with none sends neither.
std::string activationToken(GVariant* platformData) {
  for (const char* key : {"activation-token", "desktop-startup-id"}) {
    const gchar* token = nullptr;
    if (g_variant_lookup(platformData, key, "&s", &token) && token && *token) return token;
  }
  return {};
}

void beforeEmit(GApplication* gapp, GVariant* platformData) {
  G_APPLICATION_CLASS(tw_application_parent_class)->before_emit(gapp, platformData);
  if (App* app = self(gapp)->app) {
    offerActivationToken(app->activation, activationToken(platformData));
  }
}

// A second start hands its launcher's token on. GTK 3 sends what it found in
// DESKTOP_STARTUP_ID; a token given only as XDG_ACTIVATION_TOKEN (a launcher
// on Wayland) goes under both names.
void addPlatformData(GApplication* gapp, GVariantBuilder* builder) {
  G_APPLICATION_CLASS(tw_application_parent_class)->add_platform_data(gapp, builder);
  const std::string& token = launchToken();
  if (token.empty()) return;
  for (const char* key : {"activation-token", "desktop-startup-id"}) {
    g_variant_builder_add(builder, "{sv}", key, g_variant_new_string(token.c_str()));
  }
}

void afterEmit(GApplication* gapp, GVariant* platformData) {
  // A token is good for the one thing it came with.
  if (App* app = self(gapp)->app) app->activation.token.clear();
  G_APPLICATION_CLASS(tw_application_parent_class)->after_emit(gapp, platformData);
}

void onActivate(GApplication* gapp, gpointer) {
  TwApplication* a = self(gapp);
  if (!a->started) {
    a->started = true;
    a->firstActivate();
    return;
  }
  // Without a window the run is ending: it was closed for good.
  if (a->app->win) showWindow(*a->app);
}

void tw_application_class_init(TwApplicationClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalizeApplication;
  G_APPLICATION_CLASS(klass)->add_platform_data = addPlatformData;
  G_APPLICATION_CLASS(klass)->before_emit = beforeEmit;
  G_APPLICATION_CLASS(klass)->after_emit = afterEmit;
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

// An action sent before the shell is up changes nothing and says why. When it
// is what started the program (D-Bus starts it for an action, before any
// activation), the program comes up as a start in the background does and
// runs the action once connected (background_mode.h).
bool readyForAction(App& app, const char* action) {
  if (!app.win) {
    // After the first activation, no window means the run is ending.
    if (!self(app.gapp)->started) startForAction(app, action);
    return false;
  }
  if (app.screen == Screen::Shell) return true;
  notifyActionNotDone(app, action);
  return false;
}

void onClipAction(GSimpleAction*, GVariant*, gpointer data) {
  App& app = *static_cast<App*>(data);
  if (!readyForAction(app, "clip")) return;
  createClip(app, "desktop");
}

void onVoiceAction(GSimpleAction*, GVariant*, gpointer data) {
  App& app = *static_cast<App*>(data);
  if (!readyForAction(app, "voice")) return;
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

// "Clip öffnen" of a clip's notification: its address goes to the opener,
// which takes web links only.
void onOpenClipAction(GSimpleAction*, GVariant* address, gpointer) {
  if (address && g_variant_is_of_type(address, G_VARIANT_TYPE_STRING)) {
    openURL(g_variant_get_string(address, nullptr));
  }
}

void onQuitAction(GSimpleAction*, GVariant*, gpointer data) {
  quitForGood(*static_cast<App*>(data));
}

// The session bus went away (the session ends, the bus crashed). GLib's
// answer, SIGTERM to the process, would end it before the last settings
// change reached the file: the run ends by the usual way instead, which
// waits for the file (main.cpp).
void onSessionBusClosed(GDBusConnection*, gboolean, GError* error, gpointer data) {
  App& app = *static_cast<App*>(data);
  g_message("The session bus is gone (%s); ending.", error ? error->message : "closed");
  quitForGood(app);
  if (app.gapp) g_application_quit(app.gapp);
}

void onStartup(GApplication* gapp, gpointer) {
  GDBusConnection* bus = g_application_get_dbus_connection(gapp);
  App* app = self(gapp)->app;
  if (!bus || !app) return;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_signal_connect(bus, "closed", G_CALLBACK(onSessionBusClosed), app);
}

}  // namespace

GtkApplication* newApplication(App& app, std::function<void()> firstActivate) {
  auto* gapp =
      static_cast<GtkApplication*>(g_object_new(tw_application_get_type(), "application-id", kAppID,
                                                "flags", G_APPLICATION_DEFAULT_FLAGS, nullptr));
  app.gapp = G_APPLICATION(gapp);
  self(gapp)->app = &app;
  self(gapp)->firstActivate = std::move(firstActivate);
  g_signal_connect(gapp, "activate", G_CALLBACK(onActivate), nullptr);
  const GActionEntry actions[] = {
      {"clip", onClipAction, nullptr, nullptr, nullptr, {}},
      {"voice", onVoiceAction, nullptr, nullptr, nullptr, {}},
      {"show", onShowAction, nullptr, nullptr, nullptr, {}},
      {"quit", onQuitAction, nullptr, nullptr, nullptr, {}},
      {"open-clip", onOpenClipAction, "s", nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(gapp), actions, G_N_ELEMENTS(actions), &app);
  return gapp;
}

int runApplication(GtkApplication* gapp, int argc, char** argv) {
  // The application and its record live until the process ends. Registering
  // (below, or in g_application_run) starts the application up.
  g_signal_connect(gapp, "startup", G_CALLBACK(onStartup), nullptr);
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

void notifyActionNotDone(App& app, std::string_view action) {
  notify(app, "not-ready",
         action == "clip" ? "Kein Clip erstellt" : "Sprachsteuerung nicht umgeschaltet",
         notReadyReason(app));
}

bool windowFocused(const App& app) {
  return app.win && gtk_window_is_active(GTK_WINDOW(app.win));
}

}  // namespace tw::app
