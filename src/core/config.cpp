#include "core/config.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/files.h"
#include "core/json_write.h"
#include "core/secure_linux.h"
#include "core/types.h"

namespace tw::core {
namespace {

// The file is a few hundred bytes; the cap only stops a wrong or hostile file
// in its place from being read into memory whole.
constexpr std::size_t maxConfigBytes = 1 << 20;

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Joins the parts with "/" and cleans the result lexically: empty and "."
// parts dropped, ".." takes back the part before it (above the root it is
// dropped; in a relative path with nothing before it, it stays).
std::string joinClean(std::initializer_list<std::string_view> parts) {
  bool absolute = false;
  bool first = true;
  std::vector<std::string_view> kept;
  for (std::string_view part : parts) {
    if (first && !part.empty()) {
      absolute = part.front() == '/';
      first = false;
    }
    while (!part.empty()) {
      auto slash = part.find('/');
      std::string_view name = part.substr(0, slash);
      part = slash == std::string_view::npos ? std::string_view() : part.substr(slash + 1);
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (!kept.empty() && kept.back() != "..") {
          kept.pop_back();
        } else if (!absolute) {
          kept.push_back(name);
        }
        continue;
      }
      kept.push_back(name);
    }
  }
  if (kept.empty()) return absolute ? "/" : ".";
  std::string out;
  for (std::string_view name : kept) {
    if (absolute || !out.empty()) out += '/';
    out += name;
  }
  return out;
}

// A JSON number to a whole number: toward zero, saturating at the int64
// limits; a value that is not finite keeps the default.
std::int64_t toInt64(double d, std::int64_t fallback) {
  if (!std::isfinite(d)) return fallback;
  constexpr double limit = 9223372036854775808.0;  // 2^63, exact as a double
  if (d >= limit) return std::numeric_limits<std::int64_t>::max();
  if (d < -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(d));
}

bool isHexToken(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string renderConfig(const Config& cfg, std::string_view storedToken) {
  std::string base = cfg.BaseURL.empty() ? std::string(defaultBaseURL) : cfg.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  char num[24];
  auto [end, ec] = std::to_chars(num, num + sizeof num, cfg.VoiceCaptureID);
  (void)ec;  // 24 bytes always hold an int64

  std::string out = "{\n  \"base_url\": ";
  appendJSONString(out, base);
  out += ",\n  \"token\": ";
  appendJSONString(out, storedToken);
  out += ",\n  \"voice_capture_id\": ";
  out.append(num, end);
  out += ",\n  \"voice_device_name\": ";
  appendJSONString(out, cfg.VoiceDeviceName);
  out += ",\n  \"voice_enabled\": ";
  out += cfg.VoiceEnabled ? "true" : "false";
  out += "\n}";
  return out;
}

}  // namespace

std::vector<std::string> configCandidates() {
  const std::string home = envOrEmpty("HOME");
  std::string userDir = envOrEmpty("XDG_CONFIG_HOME");
  if (userDir.empty() && !home.empty()) userDir = home + "/.config";
  return {
      joinClean({userDir, "tidewhistle-desktop", "desktop.json"}),
      joinClean({userDir, "tidewhistle", "desktop.json"}),
      joinClean({home, ".config", "tidewhistle-desktop", "desktop.json"}),
      joinClean({home, ".config", "tidewhistle", "desktop.json"}),
  };
}

std::string ConfigPath() {
  auto candidates = configCandidates();
  for (const auto& path : candidates) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return candidates.front();
}

LoadedConfig LoadConfig() {
  LoadedConfig out;
  auto failed = [&](std::string message) {
    out.error = Error{std::move(message)};
    return std::move(out);
  };
  const std::string path = ConfigPath();
  auto read = readSmallFile(path, maxConfigBytes);
  if (!read) return failed("Einstellungen nicht lesbar: " + read.error().message);
  if (read->notFound) return out;

  auto parsed = ParseJSON(read->data);
  if (!parsed) return failed("Einstellungen " + path + ": " + parsed.error().message);
  if (!parsed->isNull() && !parsed->isObject()) {
    return failed("Einstellungen " + path + ": kein JSON-Objekt");
  }
  const Value root = parsed->isNull() ? Value(Object{}) : std::move(*parsed);

  auto text = [&](std::string_view key) -> const std::string* {
    const Value* v = root.find(key);
    return v && v->isString() ? &v->asString() : nullptr;
  };
  Config& cfg = out.config;
  if (auto* base = text("base_url"); base && !base->empty()) cfg.BaseURL = *base;

  std::string stored;
  if (auto* token = text("token"); token && !token->empty()) {
    stored = *token;
  } else if (auto* legacy = text("api_key")) {
    stored = *legacy;
  }
  if (!stored.empty()) {
    auto token = unprotectToken(stored, dirName(path));
    if (token) {
      cfg.Token = std::move(*token);
    } else if (isHexToken(stored)) {
      // A token from before envelopes existed, kept in plain; the next save
      // protects it.
      cfg.Token = stored;
    }
    // Any other failure leaves the token empty on purpose: the user pairs
    // again, and the reason is of no use to them.
  }

  if (const Value* v = root.find("voice_enabled"); v && v->isBool()) cfg.VoiceEnabled = v->asBool();
  if (const Value* v = root.find("voice_capture_id"); v && v->isNumber()) {
    cfg.VoiceCaptureID = toInt64(v->asNumber(), cfg.VoiceCaptureID);
  }
  if (auto* name = text("voice_device_name")) cfg.VoiceDeviceName = *name;
  return out;
}

Status SaveConfig(Config cfg) {
  const std::string path = ConfigPath();
  const std::string dir = dirName(path);
  if (auto made = makeDirs(dir); !made) {
    return Fail("Einstellungen nicht gespeichert: " + made.error().message);
  }
  auto stored = protectToken(cfg.Token, dir);
  if (!stored) return Fail("Einstellungen nicht gespeichert: " + stored.error().message);
  if (auto written = writeFileAtomic(path, renderConfig(cfg, *stored)); !written) {
    return Fail("Einstellungen nicht gespeichert: " + written.error().message);
  }
  return {};
}

}  // namespace tw::core
