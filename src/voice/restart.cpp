// The back-off of a recognizer that ended by itself: the waits before each new
// start, and giving up after too many ends in a short time.
#include "voice/restart.h"

namespace tw::voice {

std::optional<std::chrono::milliseconds> RestartPolicy::Ended(TimePoint now) {
  while (!ends_.empty() && now - ends_.front() >= kRestartWindow) ends_.pop_front();
  ends_.push_back(now);
  const auto count = static_cast<int>(ends_.size());
  if (count >= kRestartLimit) return std::nullopt;
  return std::chrono::milliseconds(1000) * (1 << (count - 1));
}

}  // namespace tw::voice
