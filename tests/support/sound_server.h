#pragma once
// A private PulseAudio for tests: its own runtime folder and socket, no bus,
// anonymous clients, pointed at by PULSE_SERVER for this process and its
// children. Microphones are pipe sources with a description like a real
// device's, fed with low noise (never digital zeros).
#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tw::test {

class SoundServer {
 public:
  SoundServer();
  // Stops the server (if running) and removes the folder.
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // Starts the server (again, on the same socket); true once it answers.
  bool Start();
  // Kills the server at once, as a crash would, and reaps it.
  void Kill();
  bool Running() const { return pid_ > 0; }

  // Plugs in a microphone: a source named `id` with this description.
  bool Plug(const std::string& id, const std::string& description);
  // Unplugs it: the source goes away, with the streams recording from it.
  bool Unplug(const std::string& id);
  // Ends every record stream, as the server does when it loses a device
  // over a suspend; the sources stay.
  bool EndStreams();
  // The record streams: the name of their source and the recording process.
  std::vector<std::pair<std::string, pid_t>> Streams() const;

 private:
  std::string pactl(const std::vector<std::string>& args, bool* ok = nullptr) const;
  void feed();
  void closeFifo(const std::string& id);

  std::string dir_;
  std::string oldServer_;
  bool hadServer_ = false;
  pid_t pid_ = -1;
  std::map<std::string, std::string> modules_;  // id → module index
  mutable std::mutex mu_;
  std::map<std::string, int> fifos_;  // id → write end of the plugged source's FIFO
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

}  // namespace tw::test
