#pragma once
// The token at rest: AES-256-GCM under a random key kept in "desktop.key"
// beside the settings file, stored as "twgcm1:" + unpadded base64 of
// nonce (12 bytes) | ciphertext | tag (16 bytes).
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tw::core {

inline constexpr std::size_t kKeySize = 32;
using Key = std::array<unsigned char, kKeySize>;

// The key in dir/desktop.key; nullopt when there is none or the file is not
// 32 bytes long. A file that is there but cannot be read (permissions, an I/O
// error, a directory in its place) is an error.
Result<std::optional<Key>> readKey(const std::string& dir);

// The key from dir/desktop.key. Only a missing or wrongly sized key file is
// replaced by a fresh random key (envelopes under the old one are lost); one
// that cannot be read is an error and stays as it is, since the reason may
// pass and the stored token with it would otherwise be lost for good.
Result<Key> loadKey(const std::string& dir);

// Mode 0600 for dir/desktop.key if it exists.
Status keepKeyPrivate(const std::string& dir);

// An empty token gives the empty text and touches no key file.
Result<std::string> protectToken(std::string_view token, const std::string& dir);

// The empty text gives the empty token. Anything that is not an envelope, or
// whose authentication fails, is an error; no unauthenticated byte is returned.
Result<std::string> unprotectToken(std::string_view stored, const std::string& dir);

// Standard base64 alphabet without "=" padding.
std::string base64Encode(std::string_view bytes);
// Line breaks are skipped; "=", any other character outside the alphabet, an
// impossible length and non-zero trailing bits are errors.
Result<std::string> base64Decode(std::string_view text);

}  // namespace tw::core
