/*
 * Puts a folder with a shell script named xdg-open at the front of PATH, so a lookup of that name
 * finds the script. Script and object meet only in the log folder: each run leaves one file there,
 * and runs() reads back the finished ones. Both environment changes are process-wide, so children
 * started while the object lives inherit them.
 */
#include "stand_ins/opener.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace tw::test {

StandInOpener::StandInOpener() {
  char tmpl[] = "/tmp/tw-opener-XXXXXX";
  dir_ = mkdtemp(tmpl);
  log_ = dir_ / "runs";
  std::filesystem::create_directory(log_);
  const auto script = dir_ / "xdg-open";
  {
    std::ofstream out(script);
    // Each run writes its record to a file of its own and renames it when
    // complete, so a reader never sees half a record.
    out << "#!/bin/sh\n"
        << "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); "
           "err=$(readlink /proc/$$/fd/2)\n"
        << "f='" << log_.string() << "/run-'$$\n"
        << "{ echo \"argc=$#\"; for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done;\n"
        << "  echo \"fd0=$in\"; echo \"fd1=$out\"; echo \"fd2=$err\";\n"
        << "  echo \"mark=$" << kMarker << "\"; echo \"pid=$$\";\n"
        << "  echo \"gl=${GDK_GL-unset}\"; echo \"xdg=${XDG_CONFIG_DIRS-unset}\"; } > \"$f.tmp\"\n"
        << "mv \"$f.tmp\" \"$f.done\"\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  oldPath_ = path ? path : "";
  setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
  setenv(kMarker, "geerbt", 1);
}

StandInOpener::~StandInOpener() {
  setenv("PATH", oldPath_.c_str(), 1);
  unsetenv(kMarker);
  // A failed removal ends up in ec instead of being thrown out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::vector<std::string>> StandInOpener::runs() const {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(log_, ec)) {
    // run-412.done is taken; run-412.tmp is a record still being written and is skipped.
    if (e.path().extension() == ".done") files.push_back(e.path());
  }
  // The order is that of the path text, not of time: run-1000.done comes before run-999.done.
  std::sort(files.begin(), files.end());
  std::vector<std::vector<std::string>> out;
  for (const auto& f : files) {
    std::ifstream in(f);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    out.push_back(std::move(lines));
  }
  return out;
}

}  // namespace tw::test
