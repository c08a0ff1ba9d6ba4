#pragma once
// When to start a recognizer again that ended by itself (a crash, an exit):
// after 1, 2, 4 and 8 seconds, and not at all after five ends within two
// minutes: a recognizer that keeps dying would otherwise keep the machine
// busy and the status line flickering for nothing.
#include <chrono>
#include <deque>
#include <optional>

namespace tw::voice {

inline constexpr int kRestartLimit = 5;
inline constexpr std::chrono::minutes kRestartWindow{2};

class RestartPolicy {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Records an end at `now`: the pause before the next start, or nothing
  // when the program should stop trying.
  std::optional<std::chrono::milliseconds> Ended(TimePoint now);
  // Forgets every end (the user switched voice off).
  void Reset() { ends_.clear(); }

 private:
  std::deque<TimePoint> ends_;
};

}  // namespace tw::voice
