// Loading and saving desktop.json: the settings' layout, defaults for what is
// missing, and the token kept only as an encrypted envelope.
#include "core/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/files.h"
#include "core/json_write.h"
#include "core/secure.h"
#include "core/types.h"

namespace tw::core {
namespace {

// The file is a few hundred bytes; the cap only stops a wrong or hostile file
// in its place from being read into memory whole.
constexpr std::size_t kMaxConfigBytes = 1 << 20;
// The copy of a file that could not be read is made in memory (to mask a
// token in it); larger files are only linked.
constexpr std::size_t kMaxBadCopyBytes = 8 << 20;

// A directory named by the environment, or "" when the variable is unset,
// empty or relative: a relative one would put the settings wherever the
// program happens to be started, as the XDG rules say.
std::string absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '/' ? std::string(v) : std::string();
}

// The account's home directory from the password database, for a start
// without HOME (a service manager, "env -i"); "" when the account has none.
std::string accountHome() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = 0;
  while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || !found || !pw.pw_dir || pw.pw_dir[0] != '/') return {};
  return pw.pw_dir;
}

Status saveConfigTo(const std::string& path, Config cfg);

constexpr const char* kNoFolder =
    "kein Ordner für die Einstellungen (HOME nicht gesetzt und kein Heimatordner bekannt)";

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
  constexpr double kTwoTo63 = 9223372036854775808.0;  // 2^63, exact as a double
  if (d >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (d < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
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

// text with every word of exactly 64 hexadecimal digits (a token kept in
// plain, as before envelopes, or one pasted by hand) replaced by "***", and
// every other byte as it was. An envelope stays: it is no clear text.
std::string maskPlainTokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto word = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (!word(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && word(text[end])) ++end;
    const std::string_view run = text.substr(i, end - i);
    out += isHexToken(run) ? std::string_view("***") : run;
    i = end;
  }
  return out;
}

std::string renderConfig(const Config& cfg, std::string_view storedToken) {
  std::string base = cfg.BaseURL.empty() ? std::string(kDefaultBaseURL) : cfg.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  char num[24];
  auto [end, ec] = std::to_chars(num, num + sizeof num, cfg.VoiceCaptureID);
  (void)ec;  // 24 bytes always hold an int64

  std::string out = "{\n  \"base_url\": ";
  AppendJSONString(out, base);
  out += ",\n  \"clip_key_held\": ";
  out += cfg.ClipKeyHeld ? "true" : "false";
  out += ",\n  \"run_in_background\": ";
  out += cfg.RunInBackground ? "true" : "false";
  out += ",\n  \"token\": ";
  AppendJSONString(out, storedToken);
  out += ",\n  \"voice_capture_id\": ";
  out.append(num, end);
  out += ",\n  \"voice_device_name\": ";
  AppendJSONString(out, cfg.VoiceDeviceName);
  out += ",\n  \"voice_enabled\": ";
  out += cfg.VoiceEnabled ? "true" : "false";
  out += "\n}";
  return out;
}

}  // namespace

std::vector<std::string> configCandidates() {
  std::string home = absoluteEnv("HOME");
  if (home.empty()) home = accountHome();
  std::string userDir = absoluteEnv("XDG_CONFIG_HOME");
  if (userDir.empty() && !home.empty()) userDir = home + "/.config";
  // Never a path relative to the working directory: without a known
  // directory there are no candidates of it.
  std::vector<std::string> out;
  if (!userDir.empty()) {
    out.push_back(joinClean({userDir, "tidewhistle-desktop", "desktop.json"}));
    out.push_back(joinClean({userDir, "tidewhistle", "desktop.json"}));
  }
  if (!home.empty()) {
    out.push_back(joinClean({home, ".config", "tidewhistle-desktop", "desktop.json"}));
    out.push_back(joinClean({home, ".config", "tidewhistle", "desktop.json"}));
  }
  return out;
}

std::string configPath() {
  auto candidates = configCandidates();
  for (const auto& path : candidates) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return candidates.empty() ? std::string() : candidates.front();
}

LoadedConfig LoadConfig() {
  return LoadConfigFrom(configPath());
}

LoadedConfig LoadConfigFrom(const std::string& path) {
  LoadedConfig out;
  auto failed = [&](std::string message) {
    out.error = Error{std::move(message)};
    return std::move(out);
  };
  if (path.empty()) return failed(kNoFolder);
  auto read = readSmallFile(path, kMaxConfigBytes);
  if (!read) return failed(read.error().message);
  if (read->notFound) return out;

  auto parsed = ParseJSON(read->data);
  if (!parsed) return failed(path + ": " + parsed.error().message);
  if (!parsed->isNull() && !parsed->isObject()) return failed(path + ": kein JSON-Objekt");
  const Value root = parsed->isNull() ? Value(Object{}) : std::move(*parsed);

  auto text = [&](std::string_view key) -> const std::string* {
    const Value* v = root.find(key);
    return v && v->isString() ? &v->asString() : nullptr;
  };
  Config& cfg = out.config;
  if (auto* base = text("base_url"); base && !base->empty()) cfg.BaseURL = *base;

  std::string stored;
  bool plain = false;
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
      // A token from before envelopes existed, kept in plain.
      cfg.Token = stored;
      plain = true;
    } else if (auto key = readKey(dirName(path)); !key) {
      // The key is there but could not be read (permissions, an I/O error):
      // nothing was replaced, and the pairing may come back once it can be
      // read again. The user should know why they are asked to pair.
      out.error = key.error();
    }
    // Any other failure leaves the token empty on purpose: the user pairs
    // again, and the reason is of no use to them.
  }

  if (const Value* v = root.find("voice_enabled"); v && v->isBool()) cfg.VoiceEnabled = v->asBool();
  if (const Value* v = root.find("run_in_background"); v && v->isBool()) {
    cfg.RunInBackground = v->asBool();
  }
  if (const Value* v = root.find("clip_key_held"); v && v->isBool()) cfg.ClipKeyHeld = v->asBool();
  if (const Value* v = root.find("voice_capture_id"); v && v->isNumber()) {
    cfg.VoiceCaptureID = toInt64(v->asNumber(), cfg.VoiceCaptureID);
  }
  if (auto* name = text("voice_device_name")) cfg.VoiceDeviceName = *name;

  // A plain token is protected at once rather than at the next change of a
  // setting, which may be months away. Should the save fail, the file stays
  // as it was and the next save tries again.
  if (plain) (void)saveConfigTo(path, cfg);
  return out;
}

Status KeepBadCopy(const std::string& path) {
  const std::string copy = path + ".bad";
  // Read through a link at path: the bytes behind it are the ones a save
  // replaces.
  auto read = readSmallFile(path, kMaxBadCopyBytes);
  if (read && read->notFound) return {};
  if (read) return writeFileAtomic(copy, maskPlainTokens(read->data), AtLink::Replace);

  // Bytes that cannot be read (permissions, a file too large to hold in
  // memory) can neither be copied nor searched for a token; a hard link
  // keeps them, as every save replaces desktop.json by a rename. It needs
  // the same file system, and the right to link a file of another owner.
  auto why = [&](int err) {
    return Fail(read.error().message + "; " + copy + ": " + std::strerror(err));
  };
  std::string tmp = copy + ".XXXXXX";
  // A free name for the link: mkstemp makes it, the link replaces it.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return why(errno);
  ::close(fd);
  auto failed = [&](int err) {
    ::unlink(tmp.c_str());
    return why(err);
  };
  if (::unlink(tmp.c_str()) != 0) return failed(errno);
  if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return failed(errno);
  }
  if (::chmod(tmp.c_str(), 0600) != 0) return failed(errno);
  if (::rename(tmp.c_str(), copy.c_str()) != 0) return failed(errno);
  return {};
}

Status SaveConfig(Config cfg) {
  return saveConfigTo(configPath(), std::move(cfg));
}

namespace {

Status saveConfigTo(const std::string& path, Config cfg) {
  if (path.empty()) return Fail(kNoFolder);
  const std::string dir = dirName(path);
  // Every save leaves the folder and both files owner-only, whatever modes
  // they had: the set-up step of the README, for one, makes desktop.json
  // readable by all.
  if (auto made = makePrivateDir(dir); !made) return made;
  auto stored = protectToken(cfg.Token, dir);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (auto key = keepKeyPrivate(dir); !key) return key;
  return writeFileAtomic(path, renderConfig(cfg, *stored));
}

}  // namespace

}  // namespace tw::core
