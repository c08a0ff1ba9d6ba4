#pragma once
// Pieces shared by the files of the recognizer driver; not part of its API.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "voice/voice.h"

namespace tw::voice {

// ---- text (normalize.cpp) ----

// Compiles the patterns for the recognizer's output now; otherwise the first
// line that needs them does. Called when a recognizer starts, so that its first
// line does not wait, and not at program start, where GLib's regex engine and
// its compiled patterns would only add to a start that may never use them.
void compilePatterns();

// Escape sequences removed, Unicode simple lower case, the fourteen punctuation
// characters turned into spaces, runs of white space collapsed, no outer space.
// Invalid UTF-8 is repaired first, so the result is always valid UTF-8.
std::string normalize(std::string_view text);

// True only for "clip erstellen" or "erstelle clip" once one leading bracketed
// tag is removed and the rest normalized.
bool isClipCommand(std::string_view line);

// At most `maxChars` characters of valid UTF-8; a longer text is cut at a
// character boundary and ends in "…".
std::string cutText(std::string_view valid, std::size_t maxChars);
// Every terminal escape sequence removed. Input must be valid UTF-8.
std::string removeEscapes(std::string_view s);
// At most one leading bracketed tag (with the white space around it) removed.
std::string_view removeLeadingTag(std::string_view s);
// The recognizer's own "### Transcription N START | …" / "### Transcription N END" lines.
bool isTranscriptMarker(std::string_view s);
// Group 1 and 2 of the capture-device pattern, if the line holds a device.
struct DeviceMatch {
  std::string id;
  std::string name;
};
std::optional<DeviceMatch> matchDevice(std::string_view cleanLine);
// The text a transcript line yields: repaired, markers dropped, tag removed,
// normalized. Empty means "no event".
std::string transcriptText(std::string_view line);

// ---- the recognizer's files (locate.cpp) and the processors (devices.cpp) ----

// The recognizer from TIDEWHISTLE_WHISPER_STREAM, <ExeDir>/voice/whisper-stream,
// $XDG_DATA_HOME/tidewhistle-desktop/voice/whisper-stream or the search path;
// the model from TIDEWHISTLE_WHISPER_MODEL, <ExeDir>/voice/ggml-tiny.bin or
// $XDG_DATA_HOME/tidewhistle-desktop/voice/ggml-tiny.bin.
Result<Paths> locate();
// The number of logical processors this process may use, read once at start.
int availableProcessors();

// ---- lines (lines.cpp) ----

inline constexpr std::size_t kStatusLineMax = 64 * 1024;
inline constexpr std::size_t kTranscriptLineMax = 512 * 1024;

// Splits a byte stream into lines: LF ends a line, a CR right before it is
// dropped, a last line without LF counts. A line longer than `maxLine` (with
// its LF), a read error, the end of the stream or the optional deadline end
// the reader; after that next keeps returning false.
class LineReader {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  LineReader(int fd, std::size_t maxLine, std::optional<TimePoint> deadline = std::nullopt);
  bool next(std::string& line);
  bool tooLong() const { return tooLong_; }

 private:
  bool fill();
  int fd_;
  std::size_t max_;
  std::optional<TimePoint> deadline_;
  std::string buf_;
  std::size_t start_ = 0;    // first unconsumed byte in buf_
  std::size_t scanned_ = 0;  // bytes after start_ already known to hold no LF
  bool done_ = false;
  bool tooLong_ = false;
};

// Reads and discards until the end of the stream, so the writer never blocks.
void drain(int fd);

// ---- processes (process.cpp) ----

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of stdout, or -1 when stdout goes to /dev/null
  int err = -1;  // read end of stderr
};

// Starts `path` with `args` (no shell): stdin from /dev/null, stderr through a
// pipe, stdout through a pipe or to /dev/null. The child gets SIGKILL when this
// program ends. Fails with a German message naming the cause.
Result<Child> spawnChild(const std::string& path, const std::vector<std::string>& args,
                         bool pipeStdout);

// One started child and its cancellation. cancel kills it unless it has
// already been reaped, so a recycled pid is never hit.
class Process {
 public:
  explicit Process(pid_t pid) : pid_(pid) {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  void cancel();
  bool cancelled() const;
  // Waits for the child to end and reaps it; returns its wait status.
  int wait();
  // Waits (at most `limit`) until wait() has reaped the child.
  void awaitReaped(std::chrono::milliseconds limit);
  bool reaped() const;
  pid_t pid() const { return pid_; }

 private:
  const pid_t pid_;
  mutable std::mutex mu_;
  std::condition_variable reapedCv_;
  bool fired_ = false;
  bool reaped_ = false;
};

// "Exit-Status 3", "Signal 11 (SIGSEGV)".
std::string describeWaitStatus(int status);

// Runs `fn` on its own detached thread.
void runTask(std::function<void()> fn);

}  // namespace tw::voice
