#pragma once
// Test helpers around tests/support/fake-whisper-stream: a scratch folder, the
// environment that points the program at the stand-in, and process checks.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tw::test {

// Path of the stand-in recognizer script in the source tree.
std::string FakeWhisperPath();

// Sets TIDEWHISTLE_WHISPER_STREAM / _MODEL to the stand-in and a model file in a
// fresh scratch folder, clears every TW_FAKE_WHISPER_* knob and logs each run of
// the stand-in to Log(). Restores nothing on destruction but removes the folder.
class FakeWhisper {
 public:
  FakeWhisper();
  ~FakeWhisper();
  FakeWhisper(const FakeWhisper&) = delete;
  FakeWhisper& operator=(const FakeWhisper&) = delete;

  // Sets one knob, e.g. Set("SCENARIO", "no-audio") sets TW_FAKE_WHISPER_SCENARIO.
  void Set(const std::string& knob, const std::string& value);
  // Writes `bytes` to a file in the scratch folder and returns its path.
  std::string WriteFile(const std::string& name, const std::string& bytes);
  std::string Dir() const { return dir_; }
  std::string Model() const { return dir_ + "/ggml-tiny.bin"; }

  // One entry per run of the stand-in, in start order.
  struct Run {
    pid_t pid = -1;
    std::string stdinTarget;
    std::vector<std::string> args;
  };
  std::vector<Run> Runs() const;

 private:
  std::string dir_;
};

// Holds back the reaping of a child of this process (tests/support/hold-reap
// traces it): once it has died, this process can reap it only after Release
// (or the destructor). Traced() is false where tracing is not permitted.
class ReapHold {
 public:
  explicit ReapHold(pid_t child);
  ~ReapHold();
  ReapHold(const ReapHold&) = delete;
  ReapHold& operator=(const ReapHold&) = delete;
  bool Traced() const { return traced_; }
  // What the helper said when it was not allowed to trace.
  const std::string& Refusal() const { return said_; }
  void Release();

 private:
  pid_t helper_ = -1;
  int release_ = -1;  // the helper's standard input
  bool traced_ = false;
  std::string said_;
};

// Children (zombies included) of this process, from /proc.
std::vector<pid_t> ChildrenOfSelf();
// True if the process no longer exists or has ended and waits to be reaped.
bool ProcessEnded(pid_t pid);
// Polls `done` until it holds or `limit` passes; returns its last answer.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tw::test
