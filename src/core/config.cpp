#include "core/config.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/files.h"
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

// A JSON string as the settings file writes it: standard escaping, plus <, >,
// &, U+2028 and U+2029 as \u escapes. Bytes that are not UTF-8 become U+FFFD,
// because a file with invalid UTF-8 would be refused whole on the next start
// and take the pairing with it.
void appendString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  auto uescape = [&](unsigned c) {
    out += "\\u";
    out += hex[c >> 12 & 15];
    out += hex[c >> 8 & 15];
    out += hex[c >> 4 & 15];
    out += hex[c & 15];
  };
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          uescape(c);
          break;
        default:
          if (c < 0x20) {
            uescape(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Length and validity of one UTF-8 sequence: no overlong forms, no
    // surrogates, nothing above U+10FFFF.
    std::size_t len = 0;
    unsigned cp = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3, cp = c & 0x0f;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4, cp = c & 0x07;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    bool valid = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xbf)) valid = false;
      cp = cp << 6 | (cc & 0x3f);
    }
    if (!valid) {
      uescape(0xfffd);
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      uescape(cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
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
  appendString(out, base);
  out += ",\n  \"token\": ";
  appendString(out, storedToken);
  out += ",\n  \"voice_capture_id\": ";
  out.append(num, end);
  out += ",\n  \"voice_device_name\": ";
  appendString(out, cfg.VoiceDeviceName);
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
