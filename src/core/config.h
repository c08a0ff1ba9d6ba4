#pragma once
// The user's settings file, desktop.json: base URL, the token (stored only as
// an encrypted envelope) and the voice trigger's settings.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tw::core {

// A reserved name, so that a default install never talks to a stranger.
inline constexpr const char* defaultBaseURL = "https://tidewhistle.example";

struct Config {
  std::string BaseURL = defaultBaseURL;
  std::string Token;  // plain in memory only
  bool VoiceEnabled = false;
  std::int64_t VoiceCaptureID = -1;
  std::string VoiceDeviceName;
};

std::vector<std::string> configCandidates();
std::string ConfigPath();

struct LoadedConfig {
  Config config;  // always complete: the defaults on any failure
  std::optional<Error> error;
};
LoadedConfig LoadConfig();

Status SaveConfig(Config cfg);

}  // namespace tw::core
