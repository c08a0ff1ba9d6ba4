#pragma once
// The desktop's link opener, played by a script that logs each run.
#include <filesystem>
#include <string>
#include <vector>

namespace tw::test {

// A stand-in for the desktop's opener, first on PATH while the object lives.
// Each run appends to a log: its arguments, where its standard streams point,
// a marker from the environment, and its process id.
class StandInOpener {
 public:
  StandInOpener();
  ~StandInOpener();
  // One entry per run: "argc=N", "arg=..." lines, "fd0=..." etc., "pid=...".
  std::vector<std::vector<std::string>> runs() const;
  static constexpr const char* kMarker = "TW_OPENER_TEST_MARK";

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_;
  std::string oldPath_;
};

}  // namespace tw::test
