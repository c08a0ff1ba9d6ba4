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
  // The desktop's portal has held the clip key for this program: a portal
  // that binds per session (GNOME) is then asked again in a start without
  // the window, which it answers without a dialog.
  bool ClipKeyHeld = false;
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
  // Always complete: the defaults when the file could not be read; with a
  // key file that could not be read, the file's settings without the token.
  Config config;
  // Why the file (or the key beside it) could not be read: the reason alone,
  // for the caller to put after its own words. No error for a missing file.
  std::optional<Error> error;
};
// Reads the settings from path, which the caller took from configPath(): the
// start-up reads the environment on the main thread and the file elsewhere.
// A token found in plain (from before envelopes, or an old "api_key") is
// protected and saved back to path at once. A key file that exists but
// cannot be read is an error; it is never replaced.
LoadedConfig LoadConfigFrom(const std::string& path);
// LoadConfigFrom(configPath()).
LoadedConfig LoadConfig();

// Keeps what is at path as path + ".bad" (owner-only), replacing an older
// copy, before a save replaces a file that could not be read. A file that can
// be read (up to 8 MiB) is copied, with every plain token in it masked, so
// that the user can mend a typo without the token staying in clear; one that
// cannot is hard-linked. A missing file needs no copy. The error says why no
// copy could be kept: the file must then not be replaced.
Status KeepBadCopy(const std::string& path);

// Writes the whole record atomically; the folder ends up 0700, desktop.json
// and desktop.key 0600. The error's message is the reason alone, for the
// caller to put after its own words.
Status SaveConfig(Config cfg);

}  // namespace tw::core
