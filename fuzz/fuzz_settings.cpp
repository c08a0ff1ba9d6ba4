// Loading the settings file: any bytes in desktop.json load without a crash,
// and whatever loads cleanly saves and loads back to the same settings, with
// the token never written in clear.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "core/config.h"
#include "core/files.h"
#include "fuzz_support.h"

namespace {

std::string configDir() {
  return tw::fuzz::scratchDir() + "/tidewhistle-desktop";
}

void writeAll(const std::string& path, const std::uint8_t* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) tw::fuzz::fail("open settings file");
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) tw::fuzz::fail("write settings file");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

std::string readAll(const std::string& path, std::size_t cap) {
  auto read = tw::core::readSmallFile(path, cap);
  if (!read || read->notFound) tw::fuzz::fail("read back the saved settings file");
  return read->data;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& root = tw::fuzz::scratchDir();
  ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
  ::setenv("HOME", root.c_str(), 1);
  ::mkdir(configDir().c_str(), 0700);
  // A fixed key, so the seed corpus can hold envelopes that open.
  std::uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
  writeAll(configDir() + "/desktop.key", key, sizeof key);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = configDir() + "/desktop.json";
  writeAll(path, data, size);
  auto loaded = tw::core::LoadConfig();
  if (tw::core::configPath() != path) tw::fuzz::fail("settings path moved", tw::core::configPath());
  if (loaded.error) {
    // On any failure the defaults stand.
    const tw::core::Config def;
    tw::fuzz::check(loaded.config.BaseURL == def.BaseURL && loaded.config.Token.empty() &&
                        !loaded.config.VoiceEnabled && loaded.config.VoiceCaptureID == -1 &&
                        loaded.config.VoiceDeviceName.empty() && !loaded.config.RunInBackground &&
                        !loaded.config.ClipKeyHeld,
                    "a failed load keeps the defaults");
    return 0;
  }
  const tw::core::Config cfg = loaded.config;
  if (auto saved = tw::core::SaveConfig(cfg); !saved) {
    tw::fuzz::fail("saving loaded settings failed", saved.error().message);
  }
  // Escapes make a saved text at most six times as long as the loaded one.
  const std::string text = readAll(path, 6 * size + 4096);
  // The address or the microphone's name may contain the token's text (they
  // are the user's to choose); any further occurrence is the token itself.
  if (cfg.Token.size() >= 16 &&
      occurrences(text, cfg.Token) >
          occurrences(cfg.BaseURL, cfg.Token) + occurrences(cfg.VoiceDeviceName, cfg.Token)) {
    tw::fuzz::fail("token written in clear", text);
  }
  auto again = tw::core::LoadConfig();
  if (again.error) tw::fuzz::fail("saved settings do not load", again.error->message);

  // Saving drops trailing slashes of the address; an address of slashes only
  // leaves nothing, which loads as the default.
  std::string base = cfg.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = tw::core::kDefaultBaseURL;
  const tw::core::Config& got = again.config;
  tw::fuzz::check(got.BaseURL == base, "base_url round trip", got.BaseURL);
  tw::fuzz::check(got.Token == cfg.Token, "token round trip");
  tw::fuzz::check(got.VoiceEnabled == cfg.VoiceEnabled, "voice_enabled round trip");
  tw::fuzz::check(got.VoiceCaptureID == cfg.VoiceCaptureID, "voice_capture_id round trip");
  tw::fuzz::check(got.VoiceDeviceName == cfg.VoiceDeviceName, "voice_device_name round trip",
                  got.VoiceDeviceName);
  tw::fuzz::check(got.RunInBackground == cfg.RunInBackground, "run_in_background round trip");
  tw::fuzz::check(got.ClipKeyHeld == cfg.ClipKeyHeld, "clip_key_held round trip");
  return 0;
}
