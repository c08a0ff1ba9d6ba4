#include "app/startup.h"

#include <gio/gio.h>

#include <string>
#include <thread>

namespace tw::app {
namespace {

// True when another process of this session owns the application's name: a
// second start, which hands its activation to that one and ends. It must not
// send requests. A missing bus, or our own registration winning the race to
// the name, count as "no".
bool otherInstanceRuns(const char* appID) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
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
  g_object_unref(bus);
  return other;
}

}  // namespace

std::future<EarlyStart> startEarly(const char* appID) {
  auto promise = std::make_shared<std::promise<EarlyStart>>();
  std::future<EarlyStart> future = promise->get_future();
  std::thread([promise, appID] {
    EarlyStart start{tw::core::LoadConfig(), nullptr};
    const tw::core::Config& cfg = start.config.config;
    if (cfg.Token.empty() || otherInstanceRuns(appID)) {
      promise->set_value(std::move(start));
      return;
    }
    auto early = std::make_shared<EarlyConnect>();
    early->client = tw::core::NewClient(cfg.BaseURL, cfg.Token);
    early->baseURL = cfg.BaseURL;
    early->token = cfg.Token;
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
