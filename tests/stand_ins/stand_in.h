#pragma once
// What the stand-in desktop services of tests/tools share: the session bus
// named by DBUS_SESSION_BUS_ADDRESS, one object with the interfaces of an
// introspection text, the service's name, and "ready" on standard output once
// the name is owned.
#include <gio/gio.h>

#include <cstdio>

namespace tw::standin {

// The session bus, or null after saying why on standard error.
inline GDBusConnection* sessionBus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) std::fprintf(stderr, "no session bus: %s\n", error->message);
  return bus;
}

// Puts every interface of xml on path with one table, owns name and runs
// until the name is lost; the exit status.
inline int serve(GDBusConnection* bus, const char* name, const char* path, const char* xml,
                 const GDBusInterfaceVTable* table) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
  for (GDBusInterfaceInfo** i = info->interfaces; *i; ++i) {
    g_dbus_connection_register_object(bus, path, *i, table, nullptr, nullptr, nullptr);
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      bus, name, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
      },
      loop, nullptr);
  g_main_loop_run(loop);
  return 1;
}

}  // namespace tw::standin
