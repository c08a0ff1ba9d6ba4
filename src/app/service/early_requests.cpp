// The requests sent before the window is up, and how the connect flow takes
// their outcomes.
#include "app/service/early_requests.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include "app/app.h"
#include "app/runtime/settings_writer.h"

namespace tw::app {
namespace {

// True when another process of this session owns the application's name: a
// second start, which hands its activation to that one and ends. It must not
// send requests. A missing bus, or our own registration winning the race to
// the name, count as "no".
bool otherInstanceRuns(GDBusConnection* bus, const char* appID) {
  if (!bus) return false;
  bool other = false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", appID), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      nullptr);
  if (reply) {
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    const gchar* self = g_dbus_connection_get_unique_name(bus);
    other = owner && (!self || std::string(owner) != self);
    g_variant_unref(reply);
  }
  return other;
}

// A settings file that is there but could not be read is kept aside before
// any save (pairing again, for one) replaces it. False when no copy could be
// kept.
bool keepUnreadable(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return true;
  return tw::core::KeepBadCopy(path).has_value();
}

}  // namespace

void adoptEarlyStart(App& app, EarlyStart start) {
  app.cfg = std::move(start.config.config);
  if (start.config.error) {
    app.settingsProblem =
        "Einstellungen konnten nicht gelesen werden: " + start.config.error->message;
  }
  app.connection.early = std::move(start.connect);
  app.connection.network = std::move(start.network);
  if (!start.keepFirst.empty()) keepBeforeSaving(std::move(start.keepFirst));
}

StartInput readStartInput() {
  StartInput in;
  in.configPath = tw::core::configPath();
  in.network = tw::core::ReadNetworkEnvironment();
  // Connecting reads the bus address from the environment. GApplication
  // registers on this same connection later, so it costs no time.
  in.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return in;
}

std::future<EarlyStart> startEarly(const char* appID, StartInput input) {
  auto promise = std::make_shared<std::promise<EarlyStart>>();
  std::future<EarlyStart> future = promise->get_future();
  std::thread([promise, appID, in = std::move(input)] {
    EarlyStart start{tw::core::LoadConfigFrom(in.configPath), in.network, nullptr, {}};
    if (start.config.error && !keepUnreadable(in.configPath)) start.keepFirst = in.configPath;
    const tw::core::Config& cfg = start.config.config;
    // The bus reference stays: it is the connection GApplication registers
    // on, for the life of the process; dropped here, it could be closed and
    // made again on the main thread.
    if (cfg.Token.empty() || otherInstanceRuns(in.bus, appID)) {
      promise->set_value(std::move(start));
      return;
    }
    auto early = std::make_shared<EarlyConnect>();
    early->client = tw::core::NewClient(cfg.BaseURL, cfg.Token, in.network);
    early->baseURL = cfg.BaseURL;
    early->token = cfg.Token;
    // What the last exchange met, until a shell listens (connection_watch.h):
    // the shell, built once the manifest is in, puts its own listener in
    // place and hears a later failure itself. Set before any request, so
    // that it never replaces the shell's.
    early->client->SetReachabilityListener(
        [unreached = early->overviewUnreached](bool reached) { *unreached = !reached; });
    start.connect = early;
    promise->set_value(std::move(start));

    if (auto session = early->client->StartSession(); !session) {
      early->manifest.deliver(std::unexpected(session.error()));
      return;
    }
    auto manifest = early->client->Manifest();
    const bool ok = manifest.has_value();
    early->manifest.deliver(std::move(manifest));
    if (ok) early->overview.deliver(early->client->Section("overview"));
  }).detach();
  return future;
}

}  // namespace tw::app
