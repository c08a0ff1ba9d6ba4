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
inline constexpr const char* kDefaultBaseURL = "https://tidewhistle.example";

struct Config {
  std::string BaseURL = kDefaultBaseURL;
  std::string Token;  // plain in memory only
  bool VoiceEnabled = false;
  std::int64_t VoiceCaptureID = -1;
  std::string VoiceDeviceName;
  // Closing the window hides it and the program listens on, until it is
  // ended for good.
  bool RunInBackground = false;
};

// Where desktop.json may live, in order: $XDG_CONFIG_HOME (else
// $HOME/.config) with "tidewhistle-desktop", then "tidewhistle", then the
// same two under $HOME/.config. A relative or empty variable counts as unset;
// without HOME the account's home directory from the password database is
// used. Paths are never relative: with no directory known the list is empty.
std::vector<std::string> configCandidates();
// The first candidate that exists, else the first one; "" when there is none.
std::string configPath();

struct LoadedConfig {
  Config config;  // always complete: the defaults on any failure
  std::optional<Error> error;
};
// Reads the settings. A token found in plain (from before envelopes, or an
// old "api_key") is protected and saved back at once.
LoadedConfig LoadConfig();

// Writes the whole record atomically; the folder ends up 0700, desktop.json
// and desktop.key 0600. The error's message is the reason alone, for the
// caller to put after its own words.
Status SaveConfig(Config cfg);

}  // namespace tw::core
