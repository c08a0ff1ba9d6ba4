// The line reader over the recognizer's pipes.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "voice/internal.h"

namespace tw::voice {
namespace {
constexpr std::size_t kChunk = 64 * 1024;
}

LineReader::LineReader(int fd, std::size_t maxLine, std::optional<TimePoint> deadline)
    : fd_(fd), max_(maxLine), deadline_(deadline) {
  buf_.reserve(kChunk);
}

bool LineReader::fill() {
  if (deadline_) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      int n = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return false;
    }
  }
  // Drop what was consumed before growing the buffer.
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  // Read into the room the buffer has, growing it only when little is
  // left, and without zeroing what read() overwrites anyway: a reader made
  // for a short listing would otherwise clear and reallocate 64 KiB twice.
  const std::size_t old = buf_.size();
  if (buf_.capacity() - old < kChunk / 2) buf_.reserve(old + kChunk);
  const std::size_t room = buf_.capacity() - old;
  ssize_t n = 0;
  buf_.resize_and_overwrite(old + room, [&](char* p, std::size_t) {
    do {
      n = ::read(fd_, p + old, room);
    } while (n < 0 && errno == EINTR);
    return old + (n > 0 ? static_cast<std::size_t>(n) : 0);
  });
  return n > 0;
}

bool LineReader::next(std::string& line) {
  while (!done_) {
    const char* base = buf_.data() + start_;
    std::size_t pending = buf_.size() - start_;
    const void* lf = std::memchr(base + scanned_, '\n', pending - scanned_);
    if (lf != nullptr) {
      std::size_t len = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
      if (len + 1 > max_) break;
      std::size_t keep = (len > 0 && base[len - 1] == '\r') ? len - 1 : len;
      line.assign(base, keep);
      start_ += len + 1;
      scanned_ = 0;
      return true;
    }
    scanned_ = pending;
    if (pending > max_) break;
    if (!fill()) {
      done_ = true;
      pending = buf_.size() - start_;
      if (pending == 0) return false;
      line.assign(buf_.data() + start_, pending);  // a last line without LF
      start_ = buf_.size();
      return true;
    }
  }
  if (!done_) tooLong_ = true;
  done_ = true;
  return false;
}

void drain(int fd) {
  char sink[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, sink, sizeof sink);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace tw::voice
