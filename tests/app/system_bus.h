#pragma once
// A private system bus for a test, on which the test plays logind: a
// dbus-daemon on a socket of its own, put into this process's environment
// (DBUS_SYSTEM_BUS_ADDRESS), and a connection that owns logind's name and
// sends its PrepareForSleep signal. The bus can be stopped and started again
// on the same address, as an update restarts the real one.
#include <gio/gio.h>

#include <string>

namespace tw::test {

class SystemBus {
 public:
  // Starts the bus; check ok() afterwards.
  SystemBus();
  ~SystemBus();
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  // The bus runs and logind's name is taken.
  bool ok() const { return logind_ != nullptr; }
  // Ends the bus daemon (SIGTERM), as a restart of the system bus does.
  void Stop();
  // Starts it again on the same address, with logind on it; false if that failed.
  bool Start();
  // logind says the machine goes to sleep (true) or has woken up (false).
  bool prepareForSleep(bool sleeping);

 private:
  std::string dir_, address_;
  GPid pid_ = 0;
  GDBusConnection* logind_ = nullptr;
};

}  // namespace tw::test
