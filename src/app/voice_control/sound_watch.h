#pragma once
// Watches the sound server (PulseAudio, or PipeWire through its PulseAudio
// interface) from the GTK main loop: which capture sources exist, which
// record streams run and for which process, and whether the server is
// reachable at all. Nothing here decides anything; voice_supervisor.h does.
//
// The connection is retried every 1.5 s while the server is unreachable
// (without a session bus nothing else would bring it back). Without any
// sound server (plain ALSA) it simply never connects.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tw::app {

inline constexpr std::chrono::milliseconds kSoundRetry{1500};

struct SoundChange {
  enum class Kind { ServerUp, ServerDown, SourceAdded, SourceRemoved, StreamAdded, StreamRemoved };
  Kind kind;
  std::string source;  // the source's description (SourceAdded/SourceRemoved)
  pid_t pid = 0;       // the recording process (StreamAdded/StreamRemoved)
};

class SoundWatch {
 public:
  // `changed` runs on the main loop after each change is known.
  explicit SoundWatch(std::function<void(const SoundChange&)> changed);
  ~SoundWatch();
  SoundWatch(const SoundWatch&) = delete;
  SoundWatch& operator=(const SoundWatch&) = delete;

  // Connected, and the first listing of sources and streams is in.
  bool Up() const;
  // A capture source (not a monitor) with this description exists.
  bool HasSource(const std::string& description) const;
  // A record stream of this process exists.
  bool HasStreamOf(pid_t pid) const;

  struct Impl;

 private:
  // Shared only for a weak handle: the task that loads libpulse.
  std::shared_ptr<Impl> impl_;
};

}  // namespace tw::app
