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

// Children (zombies included) of this process, from /proc.
std::vector<pid_t> ChildrenOfSelf();
// True if the process no longer exists or has ended and waits to be reaped.
bool ProcessEnded(pid_t pid);
// Polls `done` until it holds or `limit` passes; returns its last answer.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tw::test
