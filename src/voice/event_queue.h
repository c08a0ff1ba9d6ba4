#pragma once
// The engine's event queue: bounded, many producers, one consumer. A producer
// waits while the queue is full, so no event is ever dropped; a reader that
// waits here stops reading and the recognizer's output backs up in its pipe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace tw::voice {

struct Event {
  std::string Kind;  // "status", "heard", "clip" or "error"
  std::string Text;
  // The recognizer run the event came from (Engine::CurrentRun), 0 for none.
  // A reader of a killed recognizer may still deliver what it had read, so
  // the consumer compares this with the current run before acting on it.
  std::uint64_t Run = 0;
  // The end report of a recognizer that ended by itself ("error" kind).
  bool Ended = false;
};

class EventQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;

  explicit EventQueue(std::size_t capacity = kDefaultCapacity)
      : capacity_(capacity ? capacity : 1) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  void Push(Event e) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(e));
    notEmpty_.notify_one();
  }

  // Never waits: the event goes in even when the queue is full. Only for the
  // user-interface thread, which the consumer may itself be waiting for (it
  // hands each event to the main loop and waits until that has taken it);
  // there a full queue would deadlock. Each such event stems from a user
  // action, so the overshoot stays small.
  void PushNoWait(Event e) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(e));
    notEmpty_.notify_one();
  }

  Event Pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty(); });
    return take();
  }

  // Pop with a time-out; for consumers that must also notice something else.
  template <class Rep, class Period>
  std::optional<Event> PopFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    return take();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  Event take() {
    Event e = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return e;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<Event> items_;
};

}  // namespace tw::voice
