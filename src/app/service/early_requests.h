#pragma once
// What the program starts before GTK is up. Reading the settings and, with a
// stored token, the connect flow's requests (session, manifest, then the
// overview section) run on a background thread while GTK starts and the
// shell is built; the connect flow and the first loadSection of "overview"
// take their outcomes instead of sending the requests again. Every widget is
// still made on the main thread, and the screens come in their usual order.
#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/client.h"
#include "core/config.h"
#include "core/error.h"
#include "core/types.h"

namespace tw::app {

// One value handed from a background thread to whoever asks for it first.
template <class T>
class Pending {
 public:
  void deliver(T value) {
    std::function<void(T)> fn;
    {
      std::lock_guard lock(mu_);
      if (!fn_) {
        value_.emplace(std::move(value));
        return;
      }
      fn = std::move(fn_);
    }
    fn(std::move(value));
  }
  // fn runs once with the value: at once if it is there, otherwise on the
  // delivering thread when it comes.
  void whenReady(std::function<void(T)> fn) {
    std::optional<T> value;
    {
      std::lock_guard lock(mu_);
      if (!value_) {
        fn_ = std::move(fn);
        return;
      }
      value = std::move(value_);
    }
    fn(std::move(*value));
  }

  // The value if it has come (and nobody waits for it); it is taken.
  std::optional<T> take() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
  std::function<void(T)> fn_;
};

// The requests of a connect that began before the window.
struct EarlyConnect {
  std::shared_ptr<tw::core::Client> client;
  std::string baseURL, token;  // what the client was made with
  // The session's error, or the manifest.
  Pending<tw::Result<tw::core::Manifest>> manifest;
  // Only delivered when the manifest came.
  Pending<tw::Result<tw::core::Section>> overview;
  // Set before the overview is delivered: its exchange did not reach the
  // service (a transport failure) while no shell listened to the client yet,
  // so that the shell goes offline for it as for any later request.
  std::shared_ptr<std::atomic<bool>> overviewUnreached = std::make_shared<std::atomic<bool>>();
};

struct EarlyStart {
  tw::core::LoadedConfig config;
  // The proxies and trusted roots as read at start (StartInput), for every
  // client the window makes later.
  tw::core::NetworkEnvironment network;
  // Null without a stored token, or when another instance of the program
  // already runs in this session (that one answers; this one ends at once).
  std::shared_ptr<EarlyConnect> connect;
  // The settings file, when it could not be read and no copy of it could be
  // kept: saves must not replace it (settings_writer.h).
  std::string keepFirst;
};

struct App;

// Everything the background thread would otherwise take from the
// environment, read on the main thread before it starts: GTK changes the
// environment while it starts up (it removes the desktop's start-up ids), and
// reading it meanwhile on another thread is a data race.
struct StartInput {
  std::string configPath;  // tw::core::configPath()
  tw::core::NetworkEnvironment network;
  // The session bus (the connection GApplication uses too), or null; the
  // thread keeps the reference.
  GDBusConnection* bus = nullptr;
};
StartInput readStartInput();

// Starts the background thread; the future holds the settings (and the
// connect, if any) as soon as they are read, well before GTK is up. A
// settings file that cannot be read is kept as desktop.json.bad first; when
// that fails, saves leave it alone until a copy is kept.
std::future<EarlyStart> startEarly(const char* appID, StartInput input);

// Takes the settings and the early connect into the application record before
// its window is built. Settings that could not be read leave the defaults,
// and the pairing screen says why.
void adoptEarlyStart(App& app, EarlyStart start);

}  // namespace tw::app
