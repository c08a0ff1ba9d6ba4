#pragma once
// The speech recognizer driver: finds whisper-stream and its model, lists the
// microphones it can open, and runs it on one of them, turning its transcript
// and diagnostics into a short stream of events for the user interface.
//
// Threads: Start, Stop and SetDevice are meant for the user-interface thread;
// ListDevices may run on any thread. Per running recognizer three background
// threads exist (transcript reader, diagnostics reader, process waiter). Every
// child process is forked by one long-lived internal thread so that the
// child's "end with my parent" signal (which Linux ties to the forking thread)
// only fires when the whole program ends.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "voice/event_queue.h"

namespace tw::voice {

struct Device {
  int64_t ID = 0;
  std::string Name;
  bool operator==(const Device&) const = default;
};

// How long a device listing may run before the recognizer is killed.
inline constexpr std::chrono::milliseconds kListingDeadline{5000};
// How long a start waits for the recognizer stopped last to be reaped (a
// killed one ends within milliseconds) before it starts the next one anyway.
inline constexpr std::chrono::milliseconds kStoppedWait{2000};
// The minimum gap between two accepted spoken clip commands.
inline constexpr std::chrono::seconds kClipDebounce{12};
// What a "heard" event carries at most, in characters: one line of the status
// bar. A longer transcript line is cut (and ends in "…"), so a recognizer that
// prints huge lines can neither fill memory through the queue nor make the
// window lay out a wall of text.
inline constexpr std::size_t kHeardTextMax = 120;

// Where the recognizer and its model are (see locate in internal.h).
struct Paths {
  std::string recognizer;
  std::string model;
};

class Process;

// Calls off a device listing or a start that is no longer wanted: a listing
// under way is killed at once, one that has not begun yet never runs, and a
// start that has not forked yet forks nothing. Any thread.
class Cancellation {
 public:
  void Cancel();
  bool Cancelled() const;

 private:
  friend class ListingGuard;
  mutable std::mutex mu_;
  bool cancelled_ = false;
  Process* listing_ = nullptr;  // the listing it would kill, while one runs
};

// The error of a listing that found no device at all.
inline constexpr std::string_view kNoMicrophone = "kein Mikrofon von SDL/whisper-stream erkannt";

// Runs the recognizer's device listing (killed after `deadline`, or when
// `cancel` fires). Listings run one at a time: a second one waits until the
// first has ended and been reaped.
Result<std::vector<Device>> ListDevices(std::chrono::milliseconds deadline = kListingDeadline,
                                        Cancellation* cancel = nullptr);

// Picks the device to listen on: by saved name; only settings without a name
// (older files) fall back to the saved number, then the first device listed.
// A saved name that no listed device carries is never replaced by another
// microphone: that fails with an error for which MissingDevice holds, also
// when no device is listed at all. On failure the caller keeps its saved id
// and name.
Result<Device> ResolveDevice(const std::string& name, int64_t id,
                             std::chrono::milliseconds deadline = kListingDeadline,
                             Cancellation* cancel = nullptr);
// True for ResolveDevice's error when the saved microphone is not there.
bool MissingDevice(const Error& error);

class Engine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    Clock now;  // the debounce clock; steady_clock if empty
    std::chrono::milliseconds listingDeadline = kListingDeadline;
    std::chrono::milliseconds stoppedWait = kStoppedWait;
  };

  Engine(std::shared_ptr<EventQueue> events, int64_t captureID, std::string captureName);
  Engine(std::shared_ptr<EventQueue> events, int64_t captureID, std::string captureName,
         Options options);
  // Kills a running recognizer without an event; its threads finish on their own.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Lists the devices, resolves the saved one and starts listening on it.
  // Succeeds at once, without an event, when a recognizer already runs.
  // Blocks for the listing (up to its deadline): not for the UI thread.
  Status Start();
  // Starts listening on a device already resolved (ResolveDevice, run in the
  // background), without a listing: quick enough for the UI thread. Stores
  // the device as CaptureID/CaptureName. Succeeds at once, without an event,
  // when a recognizer already runs.
  Status StartOn(const Device& device);
  // StartOn for a background thread: forks nothing if `cancel` has fired, and
  // holds the new run's events back until Release(run), so the user interface
  // can show that it has taken the run before the run's own events arrive.
  // Stop releases them too. Returns the run; when a recognizer already runs,
  // its run.
  Result<std::uint64_t> StartHeld(const Device& device, const Cancellation& cancel);
  void Release(std::uint64_t run);
  // Kills the running recognizer (if any) and sends "VOICE AUS".
  void Stop();
  // Takes effect at the next Start.
  void SetDevice(int64_t id, std::string name);

  EventQueue& Events() { return *events_; }
  int64_t CaptureID() const;
  std::string CaptureName() const;
  bool Running() const;
  // The running recognizer's process id, 0 when none runs.
  pid_t RecognizerPid() const;
  // The run whose events count: a fresh number at every start, kept when the
  // recognizer ends by itself (its last events, the end report among them,
  // still belong to it), 0 after Stop. Every event carries the run it came
  // from; Start/Stop never wait on the queue, so they are safe on the thread
  // the consumer waits for.
  std::uint64_t CurrentRun() const;

  struct State;  // shared with the engine's background threads

 private:
  // Starts the recognizer on the device; mu is held. Returns the run.
  Result<std::uint64_t> startLocked(const Paths& paths, const Device& device, bool hold);
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<State> state_;
};

}  // namespace tw::voice
