/*
 * Runs a real dbus-daemon from a config written to a temporary directory and acts as logind on it
 * over one client connection. The constructor writes the config, exports the address and makes the
 * first start. Stop() and Start() can then alternate, since the directory, config and address
 * outlive each daemon. The address variable belongs to the whole process, so two of these objects
 * at once would overwrite each other's.
 */
#include "system_bus.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tw::test {

SystemBus::SystemBus() {
  gchar* d = g_dir_make_tmp("tw-system-bus-XXXXXX", nullptr);
  dir_ = d != nullptr ? d : "/tmp";
  g_free(d);
  // A fixed socket, so that a bus started again has the same address.
  std::ofstream(dir_ + "/bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>system</type><listen>unix:path="
      << dir_
      << "/system_bus_socket</listen><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";
  // With dir_ "/tmp/tw-system-bus-AB12CD" this is
  // "unix:path=/tmp/tw-system-bus-AB12CD/system_bus_socket", the same path the config tells the
  // daemon to listen on.
  address_ = "unix:path=" + dir_ + "/system_bus_socket";
  // The program's watches connect here.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  Start();
}

// The daemon ends before its directory is removed. The variable is cleared, not set back to an
// earlier value.
SystemBus::~SystemBus() {
  Stop();
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool SystemBus::Start() {
  // A daemon already spawned is never doubled; after a start that failed past the spawn, Stop()
  // has to reset pid_ before another try.
  if (pid_ > 0) return ok();
  std::error_code ec;
  std::filesystem::remove(dir_ + "/system_bus_socket", ec);
  const std::string config = "--config-file=" + dir_ + "/bus.conf";
  // With --nofork the spawned pid is the daemon itself, which Stop() signals and waits for.
  const char* argv[] = {"dbus-daemon", "--nofork", config.c_str(), "--print-address=1", nullptr};
  gint out = -1;
  if (!g_spawn_async_with_pipes(
          nullptr, const_cast<char**>(argv), nullptr,
          static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
          nullptr, &pid_, nullptr, &out, nullptr, nullptr))
    return false;
  // The address line says the bus listens.
  std::string line;
  // Blocks until the address line is complete; a daemon that exits early closes the pipe, which
  // leaves the line empty.
  char c = 0;
  while (read(out, &c, 1) == 1 && c != '\n') line += c;
  close(out);
  if (line.empty()) return false;
  logind_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!logind_) return false;
  GVariant* owned = g_dbus_connection_call_sync(
      logind_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (owned) g_variant_unref(owned);
  return owned != nullptr;
}

// Does nothing when already stopped. The wait reaps the child, which the spawn flag left to this
// class, and ensures the old daemon is gone before Start() reuses the path.
void SystemBus::Stop() {
  if (logind_) {
    g_dbus_connection_close_sync(logind_, nullptr, nullptr);
    g_object_unref(logind_);
    logind_ = nullptr;
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    g_spawn_close_pid(pid_);
  }
  pid_ = 0;
}

// Broadcast, as no destination is given. Emitting only queues the signal; the flush waits until it
// is written out, so true does not mean that a watcher has handled it.
bool SystemBus::prepareForSleep(bool sleeping) {
  return logind_ &&
         g_dbus_connection_emit_signal(logind_, nullptr, "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "PrepareForSleep",
                                       g_variant_new("(b)", sleeping), nullptr) &&
         g_dbus_connection_flush_sync(logind_, nullptr, nullptr);
}

}  // namespace tw::test
