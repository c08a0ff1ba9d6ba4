// Where the recognizer and its model are.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/files.h"
#include "voice/internal.h"
#include "voice/voice.h"

namespace tw::voice {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Only absolute search-path entries count: an empty or relative entry would
// make the current folder decide which program runs.
std::string searchPath(const std::string& name) {
  std::string path = envOr("PATH");
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

// Where voice-setup installs for a user whose program folder is not theirs to
// write (an installed package): $XDG_DATA_HOME/tidewhistle-desktop/voice/.
std::string userVoiceDir() {
  std::string data = envOr("XDG_DATA_HOME");
  if (data.empty() || data[0] != '/') {
    const std::string home = envOr("HOME");
    if (home.empty()) return {};
    data = home + "/.local/share";
  }
  return data + "/tidewhistle-desktop/voice/";
}

// The file in the first of the voice folders that has it; "" when none has.
std::string inVoiceDirs(const std::string& name) {
  const std::string exe = core::ExeDir();
  for (const std::string& dir : {exe.empty() ? exe : exe + "/voice/", userVoiceDir()}) {
    if (!dir.empty() && exists(dir + name)) return dir + name;
  }
  return {};
}

}  // namespace

Result<Paths> locate() {
  std::string recognizer = envOr("TIDEWHISTLE_WHISPER_STREAM");
  if (recognizer.empty()) recognizer = inVoiceDirs("whisper-stream");
  if (recognizer.empty()) recognizer = searchPath("whisper-stream");
  std::string model = envOr("TIDEWHISTLE_WHISPER_MODEL");
  if (model.empty()) model = inVoiceDirs("ggml-tiny.bin");

  if (recognizer.empty()) return Fail("whisper-stream fehlt – bitte Voice-Setup ausführen");
  if (!exists(model)) return Fail("Sprachmodell ggml-tiny.bin fehlt – bitte Voice-Setup ausführen");
  return Paths{recognizer, model};
}

}  // namespace tw::voice
