// The settings file: where it lives, its exact layout, how each key is read,
// and what a failed save leaves behind.
#include "core/config.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include "core/secure.h"
#include "settings_fixture.h"

namespace tw::core {
namespace {

// Runs LoadConfig, SaveConfig, configPath and configCandidates against real files in the fixture's
// folders. A typical test writes a settings file by hand or through SaveConfig, loads it back and
// compares all settings at once through fields(), and often also the raw text, modes or key file
// on disk. Environment variables, umask and the files are shared by the whole process, so tests
// set them before the call they examine. Where another account or a resource limit is needed, the
// work happens in a forked child that reports its first failed check as an exit code, which the
// parent then asserts.
Config withToken(std::string token) {
  Config cfg;
  cfg.Token = std::move(token);
  return cfg;
}

using tw::test::modeOf;
using tw::test::readFile;
using tw::test::writeFile;
namespace fs = std::filesystem;

// Exactly 64 hex digits, in both letter cases: a plain form that is accepted as a stored token.
// StoredTokenRules derives its near misses from it.
const std::string hex64 = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
constexpr auto i64min = std::numeric_limits<std::int64_t>::min();

// Ties references, not copies, so the Config must outlive the tuple. A temporary works inside a
// single EXPECT_EQ because it lives until that comparison is done. A setting missing from this
// list would go unchecked in every test that compares through it.
auto fields(const Config& c) {
  return std::tie(c.BaseURL, c.Token, c.VoiceEnabled, c.VoiceCaptureID, c.VoiceDeviceName,
                  c.RunInBackground, c.ClipKeyHeld);
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: it would match at every position and the loop
// would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// The file's "token" value replaced by "<ENVELOPE>", and the envelope itself.
std::pair<std::string, std::string> splitEnvelope(std::string text) {
  // Matches the saved layout to the byte, with one space after the colon. A file without this text
  // comes back unchanged with an empty envelope.
  const std::string key = "\"token\": \"";
  auto start = text.find(key);
  if (start == std::string::npos) return {text, ""};
  start += key.size();
  auto end = text.find('"', start);
  // An empty token has no envelope, so the text keeps its "" and the expected layouts without a
  // token spell it that way.
  if (end == start) return {text, ""};
  std::string env = text.substr(start, end - start);
  text.replace(start, end - start, "<ENVELOPE>");
  return {text, env};
}

using ConfigFile = tw::test::SettingsTest;

// The home directory the password database gives this process's account.
std::string accountHome() {
  // The entry lies in storage that a later password lookup may overwrite, so the path is returned
  // as a string of its own. An account without an entry gives "".
  const struct passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST_F(ConfigFile, CandidatesFollowTheEnvironment) {
  const std::string account = accountHome();
  ASSERT_TRUE(account.starts_with("/")) << account;
  // For both variables nullopt means unset and "" means set but empty; the two must lead to the
  // same paths. The order of the paths matters, as configPath() takes an earlier existing file
  // before a later one.
  struct Case {
    std::optional<std::string> xdg, home;
    std::vector<std::string> paths;
  };
  // Without a usable XDG_CONFIG_HOME its two places fall back to .config under the home directory,
  // so the same pair is listed twice and four entries remain. Paths are also normalised by their
  // text: "/x/./cfg/../c2" becomes "/x/c2" although no such folder need exist, and "/" adds no
  // second slash.
  const Case cases[] = {
      {"/x/cfg",
       "/home/u",
       {"/x/cfg/tidewhistle-desktop/desktop.json", "/x/cfg/tidewhistle/desktop.json",
        "/home/u/.config/tidewhistle-desktop/desktop.json",
        "/home/u/.config/tidewhistle/desktop.json"}},
      {std::nullopt,
       "/home/u",
       {"/home/u/.config/tidewhistle-desktop/desktop.json",
        "/home/u/.config/tidewhistle/desktop.json",
        "/home/u/.config/tidewhistle-desktop/desktop.json",
        "/home/u/.config/tidewhistle/desktop.json"}},
      {"",
       "/home/u",
       {"/home/u/.config/tidewhistle-desktop/desktop.json",
        "/home/u/.config/tidewhistle/desktop.json",
        "/home/u/.config/tidewhistle-desktop/desktop.json",
        "/home/u/.config/tidewhistle/desktop.json"}},
      // A relative directory counts as unset: never the working directory.
      {"rel/cfg",
       "/home/u",
       {"/home/u/.config/tidewhistle-desktop/desktop.json",
        "/home/u/.config/tidewhistle/desktop.json",
        "/home/u/.config/tidewhistle-desktop/desktop.json",
        "/home/u/.config/tidewhistle/desktop.json"}},
      // Without HOME, the account's home directory.
      {std::nullopt,
       std::nullopt,
       {account + "/.config/tidewhistle-desktop/desktop.json",
        account + "/.config/tidewhistle/desktop.json",
        account + "/.config/tidewhistle-desktop/desktop.json",
        account + "/.config/tidewhistle/desktop.json"}},
      {"",
       "rel/home",
       {account + "/.config/tidewhistle-desktop/desktop.json",
        account + "/.config/tidewhistle/desktop.json",
        account + "/.config/tidewhistle-desktop/desktop.json",
        account + "/.config/tidewhistle/desktop.json"}},
      {"//x//cfg/",
       "/home//u/",
       {"/x/cfg/tidewhistle-desktop/desktop.json", "/x/cfg/tidewhistle/desktop.json",
        "/home/u/.config/tidewhistle-desktop/desktop.json",
        "/home/u/.config/tidewhistle/desktop.json"}},
      {"/x/./cfg/../c2",
       "",
       {"/x/c2/tidewhistle-desktop/desktop.json", "/x/c2/tidewhistle/desktop.json",
        account + "/.config/tidewhistle-desktop/desktop.json",
        account + "/.config/tidewhistle/desktop.json"}},
      {"/",
       "/",
       {"/tidewhistle-desktop/desktop.json", "/tidewhistle/desktop.json",
        "/.config/tidewhistle-desktop/desktop.json", "/.config/tidewhistle/desktop.json"}},
  };
  for (const auto& c : cases) {
    auto set = [](const char* name, const std::optional<std::string>& v) {
      v ? ::setenv(name, v->c_str(), 1) : ::unsetenv(name);
    };
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(configCandidates(), c.paths)
        << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

// Started without HOME and XDG_CONFIG_HOME from a directory anyone can write
// to, under accounts whose home cannot be written or that have none: nothing
// may land in the working directory. Runs in a child that gives up root.
TEST_F(ConfigFile, WithoutHomeNothingIsWrittenToTheWorkingDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on other accounts";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string cwd = root_ + "/cwd";
  struct Case {
    const char* name;
    uid_t uid;
    std::string home;  // what the password database says, "" for no entry
  };
  // The user id and home are copied here, before the loop looks up other accounts and may
  // overwrite the entry behind the pointer.
  const Case cases[] = {
      {"an account with an unwritable home", nobody->pw_uid, nobody->pw_dir},
      {"a user id without an account", 54321, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the premise on this machine: 54321 must really have no account, and the other id must
    // have one, or the expected candidates below would be the wrong ones.
    ASSERT_EQ(::getpwuid(c.uid) == nullptr, c.home.empty());
    fs::remove_all(cwd);
    fs::create_directories(cwd);
    // Open to everyone, so that a stray relative write would succeed and show up in the final
    // is_empty check instead of failing unnoticed on permissions.
    ASSERT_EQ(::chmod(cwd.c_str(), 0777), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::unsetenv("HOME");
      ::unsetenv("XDG_CONFIG_HOME");
      // The user id goes last: once root is given up, the process may no longer change its groups
      // or group id. Any failure here ends with 2, so a broken set-up is not mistaken for a
      // result.
      if (::chdir(cwd.c_str()) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
          ::setuid(c.uid) != 0) {
        ::_exit(2);
      }
      if (SaveConfig(withToken("tok"))) ::_exit(5);
      const auto candidates = configCandidates();
      const std::string first = c.home + "/.config/tidewhistle-desktop/desktop.json";
      // With no home at all there is no candidate left, not even a relative one. With an
      // unwritable home the path is still listed first, and it is the save above that has to fail.
      if (c.home.empty() ? !candidates.empty() : candidates.front() != first) ::_exit(3);
      // A load without any candidate must report an error. For the account with a home either
      // outcome is accepted here.
      if (!LoadConfig().error && c.home.empty()) ::_exit(4);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: set-up, 3: candidates, 4: load, 5: saved";
    EXPECT_TRUE(fs::is_empty(cwd));
  }
}

TEST_F(ConfigFile, AnExistingLaterCandidateIsReadAndWritten) {
  const std::string second = xdg_ + "/tidewhistle/desktop.json";
  const std::string third = home_ + "/.config/tidewhistle-desktop/desktop.json";
  writeFile(third, R"({"voice_device_name": "third"})");
  // The files are created from the lowest priority upwards, so each configPath() call shows that
  // an existing earlier candidate takes over from a later one.
  EXPECT_EQ(configPath(), third);
  writeFile(second, R"({"voice_device_name": "second"})");
  EXPECT_EQ(configPath(), second);
  EXPECT_EQ(LoadConfig().config.VoiceDeviceName, "second");

  Config cfg;
  cfg.Token = "tok";
  cfg.VoiceDeviceName = "rewritten";
  ASSERT_TRUE(SaveConfig(cfg));
  // The save went to the file in use, not to the preferred folder, which was not even created. The
  // key lies beside the file it belongs to, and the lower candidate keeps its old text.
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_EQ(readFile(xdg_ + "/tidewhistle/desktop.key").size(), kKeySize);
  auto loaded = LoadConfig();
  EXPECT_EQ(loaded.config.VoiceDeviceName, "rewritten");
  EXPECT_EQ(loaded.config.Token, "tok");
  EXPECT_EQ(readFile(third), R"({"voice_device_name": "third"})");
}

TEST_F(ConfigFile, SavedLayoutIsExact) {
  struct Case {
    Config cfg;
    std::string text;  // "<ENVELOPE>" stands for the token's envelope
    Config loaded;     // what reading the file gives back
  };
  Config defaults;
  // Covers each kind of character in one name: <, >, &, control characters and the separators
  // U+2028 and U+2029 are written as escapes, while 0x7f, accents and the emoji stay as raw bytes.
  Config full{"https://svc.example/base//",
              "token-1",
              true,
              i64min,
              "Mic <USB> & \"Pro\" \\ \n\t\x01\x1f\x7f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 "
              "\xe2\x80\xa8\xe2\x80\xa9",
              true,
              true};
  Config fullLoaded = full;
  fullLoaded.BaseURL = "https://svc.example/base";
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and the b would become part of it. The name holds a lone byte, a cut sequence, an overlong
  // form, a surrogate and a value above U+10FFFF.
  Config broken{"", "", false, i64max,
                "a\xff"
                "b\xc3 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80!"};
  Config brokenLoaded = broken;
  brokenLoaded.BaseURL = kDefaultBaseURL;
  // Each # stands for one replacement character, and there is one per bad byte, not per bad
  // sequence: the two bytes c0 af give ##, the four bytes f4 90 80 80 give ####. The empty base
  // URL was saved as the default one.
  brokenLoaded.VoiceDeviceName = "a#b# ## ### ####!";
  replaceAll(brokenLoaded.VoiceDeviceName, "#", "\xef\xbf\xbd");

  // The keys stand in alphabetical order with two spaces of indentation, and the text ends at the
  // brace without a newline.
  const Case cases[] = {
      {defaults,
       "{\n"
       "  \"base_url\": \"https://tidewhistle.example\",\n"
       "  \"clip_key_held\": false,\n"
       "  \"run_in_background\": false,\n"
       "  \"token\": \"\",\n"
       "  \"voice_capture_id\": -1,\n"
       "  \"voice_device_name\": \"\",\n"
       "  \"voice_enabled\": false\n"
       "}",
       defaults},
      {full,
       "{\n"
       "  \"base_url\": \"https://svc.example/base\",\n"
       "  \"clip_key_held\": true,\n"
       "  \"run_in_background\": true,\n"
       "  \"token\": \"<ENVELOPE>\",\n"
       "  \"voice_capture_id\": -9223372036854775808,\n"
       "  \"voice_device_name\": \"Mic \\u003cUSB\\u003e \\u0026 \\\"Pro\\\" \\\\ \\n\\t\\u0001"
       "\\u001f\x7f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \\u2028\\u2029\",\n"
       "  \"voice_enabled\": true\n"
       "}",
       fullLoaded},
      // Bytes that are not UTF-8 become U+FFFD, so the file stays readable.
      {broken,
       "{\n"
       "  \"base_url\": \"https://tidewhistle.example\",\n"
       "  \"clip_key_held\": false,\n"
       "  \"run_in_background\": false,\n"
       "  \"token\": \"\",\n"
       "  \"voice_capture_id\": 9223372036854775807,\n"
       "  \"voice_device_name\": \"a\\ufffdb\\ufffd \\ufffd\\ufffd \\ufffd\\ufffd\\ufffd "
       "\\ufffd\\ufffd\\ufffd\\ufffd!\",\n"
       "  \"voice_enabled\": false\n"
       "}",
       brokenLoaded},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SaveConfig(c.cfg));
    // The envelope is cut out before the comparison and checked only by its prefix; that it holds
    // the right token is shown by the load further down.
    auto [text, envelope] = splitEnvelope(readFile(file()));
    EXPECT_EQ(text, c.text);
    if (!c.cfg.Token.empty()) {
      EXPECT_EQ(readFile(file()).find(c.cfg.Token), std::string::npos);
      EXPECT_TRUE(envelope.starts_with("twgcm1:")) << envelope;
    }
    auto loaded = LoadConfig();
    EXPECT_FALSE(loaded.error);
    EXPECT_EQ(fields(loaded.config), fields(c.loaded)) << c.text;
  }
}

TEST_F(ConfigFile, EachKeyIsReadOnlyWithItsType) {
  struct Case {
    std::string json;
    Config want;
  };
  const std::string def = kDefaultBaseURL;
  // The values follow the order of Config's fields: base URL, token, voice enabled, capture id,
  // device name, run in background, clip key held. A key of the wrong type keeps its default and
  // leaves its neighbours alone. Numbers are cut towards zero, so 2.9 gives 2 and -0.5 gives 0
  // rather than the default -1, and 1e300 stops at the largest 64-bit value. Of two equal keys the
  // last counts. A loaded base URL keeps its trailing slash, since only saving removes it.
  const Case cases[] = {
      {"{}", {}},
      {"null", {}},
      {R"({"base_url": "http://svc.local/x/", "other": [1, {"a": 2}]})",
       {"http://svc.local/x/", "", false, -1, ""}},
      {R"({"base_url": ""})", {}},
      {R"({"base_url": 5, "voice_enabled": true, "voice_capture_id": "3",
           "voice_device_name": "Mic \u003c1\u003e"})",
       {def, "", true, -1, "Mic <1>"}},
      {R"({"voice_enabled": "true", "voice_capture_id": 3, "voice_device_name": 7})",
       {def, "", false, 3, ""}},
      {R"({"voice_enabled": 1, "voice_capture_id": 2.9})", {def, "", false, 2, ""}},
      {R"({"voice_capture_id": -1.5})", {def, "", false, -1, ""}},
      {R"({"voice_capture_id": -0.5})", {def, "", false, 0, ""}},
      {R"({"voice_capture_id": 1e300})", {def, "", false, i64max, ""}},
      {R"({"voice_capture_id": -1e300})", {def, "", false, i64min, ""}},
      {R"({"voice_capture_id": 9223372036854775807})", {def, "", false, i64max, ""}},
      {R"({"voice_capture_id": true})", {}},
      {R"({"voice_capture_id": null, "voice_enabled": null, "base_url": null})", {}},
      {R"({"voice_capture_id": 1, "voice_capture_id": 2})", {def, "", false, 2, ""}},
      {R"({"run_in_background": true})", {def, "", false, -1, "", true}},
      {R"({"run_in_background": "true", "voice_enabled": true})", {def, "", true, -1, "", false}},
      {R"({"run_in_background": 1})", {}},
      {R"({"clip_key_held": true})", {def, "", false, -1, "", false, true}},
      {R"({"clip_key_held": "true", "run_in_background": true})", {def, "", false, -1, "", true}},
  };
  for (const auto& c : cases) {
    writeFile(file(), c.json);
    auto loaded = LoadConfig();
    EXPECT_FALSE(loaded.error) << c.json;
    EXPECT_EQ(fields(loaded.config), fields(c.want)) << c.json;
  }
}

TEST_F(ConfigFile, StoredTokenRules) {
  fs::create_directories(dir());
  // Made with the key in dir(), the folder whose key LoadConfig uses for this file, so the
  // envelope can be opened there.
  const std::string envelope = protectToken("paired", dir()).value();
  struct Case {
    std::string json, token;
  };
  // api_key is consulted only if token is absent, empty or not a string. A token with text in it
  // that turns out invalid blocks the fallback, so the result is empty although api_key holds a
  // good one. None of these cases counts as a load error.
  const Case cases[] = {
      {R"({"token": "$ENV"})", "paired"},
      {R"({"token": "$HEX"})", hex64},
      {R"({"token": "$HEXg"})", ""},
      {R"({"token": "0$HEX"})", ""},
      {R"({"token": "g$HEX"})", ""},
      {R"({"api_key": "$HEX"})", hex64},
      {R"({"token": "", "api_key": "$HEX"})", hex64},
      {R"({"token": null, "api_key": "$HEX"})", hex64},
      {R"({"token": 5, "api_key": "$ENV"})", "paired"},
      {R"({"token": "$ENV", "api_key": "$HEX"})", "paired"},
      {R"({"token": "not-a-token", "api_key": "$HEX"})", ""},
      {R"({"token": "twgcm1:AAAA"})", ""},
      {R"({"api_key": 42})", ""},
  };
  for (const auto& c : cases) {
    std::string json = c.json;
    replaceAll(json, "$ENV", envelope);
    // Must run before $HEX is replaced. It yields 63 digits and a g, the right length with one
    // wrong character; the other order would yield 65 characters and test the length instead.
    replaceAll(json, "$HEXg", hex64.substr(1) + "g");
    replaceAll(json, "$HEX", hex64);
    writeFile(file(), json);
    auto loaded = LoadConfig();
    EXPECT_FALSE(loaded.error) << c.json;
    EXPECT_EQ(loaded.config.Token, c.token) << c.json;
  }
}

// A plain token does not wait in the file for the next change of a setting.
TEST_F(ConfigFile, PlainLegacyTokenIsProtectedWhenLoaded) {
  const std::string files[] = {
      R"({"api_key": ")" + hex64 + R"(", "extra": 1, "voice_enabled": true})",
      R"({"token": ")" + hex64 + R"(", "voice_enabled": true})",
  };
  for (const auto& before : files) {
    SCOPED_TRACE(before);
    writeFile(file(), before);
    // Starts from a readable-by-all file, so that 0600 below proves the load itself rewrote it
    // privately.
    ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
    auto loaded = LoadConfig();
    ASSERT_EQ(loaded.config.Token, hex64);
    const std::string text = readFile(file());
    EXPECT_EQ(text.find(hex64), std::string::npos);
    EXPECT_EQ(text.find("api_key"), std::string::npos);
    // The rewrite writes only the known settings, so a foreign key such as "extra" is lost along
    // with api_key.
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_NE(text.find("\"token\": \"twgcm1:"), std::string::npos);
    EXPECT_EQ(modeOf(file()), 0600u);
    // The first load took the token from plain text, this one takes it from the new envelope; both
    // must agree.
    EXPECT_EQ(fields(LoadConfig().config), fields(loaded.config));
  }
  // A protected token is left as it is.
  const std::string saved = readFile(file());
  ASSERT_FALSE(LoadConfig().error);
  EXPECT_EQ(readFile(file()), saved);
}

TEST_F(ConfigFile, LostKeyFileMeansPairingAgain) {
  Config cfg;
  cfg.Token = "paired";
  ASSERT_TRUE(SaveConfig(cfg));
  const std::string oldKey = readFile(keyFile());
  fs::remove(keyFile());
  auto loaded = LoadConfig();
  // A missing key is no error: the load creates a new one at once, the old envelope no longer
  // opens, and the token comes back empty.
  EXPECT_FALSE(loaded.error);
  EXPECT_EQ(loaded.config.Token, "");
  EXPECT_EQ(readFile(keyFile()).size(), kKeySize);
  EXPECT_NE(readFile(keyFile()), oldKey);
}

// A key file that is there but cannot be read (its permissions, an I/O
// error) may be readable again tomorrow: it is never replaced, the load says
// why the token is missing, and no save goes through meanwhile. Run as an
// account that permissions apply to (root reads anything), in a child.
TEST_F(ConfigFile, UnreadableKeyIsKeptAndReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on another account";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  Config cfg = withToken("paired");
  cfg.BaseURL = "https://svc.example";
  ASSERT_TRUE(SaveConfig(cfg));
  const std::string key = readFile(keyFile());
  const std::string json = readFile(file());
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  // The iterator above yields what lies below root_, not root_ itself, and the child needs to own
  // that as well.
  ASSERT_EQ(::chown(root_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0) {
      ::_exit(2);
    }
    // Done after the change of account: the child now owns the key file, and mode 0 shuts out even
    // the owner as long as it is not root.
    if (::chmod(keyFile().c_str(), 0) != 0) ::_exit(2);
    auto loaded = LoadConfig();
    if (!loaded.error || loaded.error->message.find(keyFile()) == std::string::npos) ::_exit(3);
    // Only the token is lost to the unreadable key; the other settings are still taken from the
    // file.
    if (!loaded.config.Token.empty() || loaded.config.BaseURL != "https://svc.example") ::_exit(4);
    if (loadKey(dir()) || SaveConfig(withToken("other"))) ::_exit(5);
    // Readable again: the pairing is back.
    if (::chmod(keyFile().c_str(), 0600) != 0) ::_exit(2);
    auto again = LoadConfig();
    if (again.error || again.config.Token != "paired") ::_exit(6);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "2: set-up, 3: no error naming the key, 4: settings, 5: saved, 6: token lost";
  // Neither the refused save nor the two loads may have touched a byte of the key or the settings.
  EXPECT_EQ(readFile(keyFile()), key);
  EXPECT_EQ(readFile(file()), json);
}

// The same as root: a directory in the key's place.
TEST_F(ConfigFile, KeyInTheWayIsReported) {
  ASSERT_TRUE(SaveConfig(withToken("paired")));
  fs::remove(keyFile());
  fs::create_directories(keyFile());
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded.error);
  EXPECT_NE(loaded.error->message.find(keyFile()), std::string::npos) << loaded.error->message;
  EXPECT_EQ(loaded.config.Token, "");
  EXPECT_TRUE(fs::is_directory(keyFile()));
}

TEST_F(ConfigFile, BadFilesGiveDefaultsAndAnError) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  // The returned function keeps its own copy of the data, as the parameter is gone by the time the
  // loop calls it.
  auto content = [](std::string data) {
    return [data](const std::string& path) { writeFile(path, data); };
  };
  // The binary case passes its length, 6, because its first byte is zero and the string would
  // otherwise end up empty.
  const Case cases[] = {
      {"empty", content("")},
      {"binary", content(std::string("\x00\x01\xff\xfe\x7f{", 6))},
      {"truncated", content(R"({"base_url": "https://svc.example", "tok)")},
      {"array", content(R"([{"base_url": "https://svc.example"}])")},
      {"number", content("42")},
      {"two objects", content("{} {}")},
      {"invalid UTF-8", content("{\"voice_device_name\": \"\xff\"}")},
      {"100 MB",
       [](const std::string& path) {
         writeFile(path, R"({"base_url": "https://svc.example"})");
         // Growing the file fills it with zero bytes up to 104857600, behind an opening that is
         // valid JSON by itself.
         fs::resize_file(path, 100u << 20);
       }},
      {"directory", [](const std::string& path) { fs::create_directories(path); }},
      {"pipe",
       [](const std::string& path) {
         fs::create_directories(fs::path(path).parent_path());
         // Opening a pipe for reading normally waits for a writer, and none ever comes, so this
         // case also shows that the load returns.
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    // Clears the previous case away, since a directory or pipe at that path would get in the way
    // of the next one.
    fs::remove_all(dir());
    c.make(file());
    auto loaded = LoadConfig();
    ASSERT_TRUE(loaded.error) << c.name;
    EXPECT_FALSE(loaded.error->message.empty());
    // The defaults apply as a whole: the base URL that is readable in the truncated file is not
    // used.
    EXPECT_EQ(fields(loaded.config), fields(Config{})) << c.name;
  }
}

// Every save leaves the folder 0700 and both files 0600, whatever modes they
// had: a file written by hand, as the README's set-up step does, is 0644.
TEST_F(ConfigFile, EverySaveMakesTheFolderAndBothFilesPrivate) {
  const mode_t oldMask = ::umask(0);  // nothing is left to the umask
  ASSERT_TRUE(SaveConfig(withToken("tok")));
  EXPECT_EQ(modeOf(xdg_), 0700u);
  EXPECT_EQ(readFile(keyFile()).size(), kKeySize);
  const std::string key = readFile(keyFile());

  // A dirMode of 0 leaves all three modes as the previous save made them.
  struct Case {
    const char* name;
    unsigned dirMode, fileMode, keyMode;
    std::string token;
  };
  // The case without a token shows that the key file is made private even when there is nothing to
  // encrypt. The last one takes write permission away from folder and files, and the save has to
  // restore it.
  const Case cases[] = {
      {"first save", 0, 0, 0, "tok"},
      {"opened up", 0755, 0644, 0644, "tok2"},
      {"opened up, no token", 0777, 0666, 0640, ""},
      {"closed too far", 0500, 0400, 0400, "tok3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dirMode) {
      ASSERT_EQ(::chmod(file().c_str(), c.fileMode), 0);
      ASSERT_EQ(::chmod(keyFile().c_str(), c.keyMode), 0);
      ASSERT_EQ(::chmod(dir().c_str(), c.dirMode), 0);
    }
    ASSERT_TRUE(SaveConfig(withToken(c.token)));
    EXPECT_EQ(modeOf(dir()), 0700u);
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(modeOf(keyFile()), 0600u);
    EXPECT_EQ(readFile(keyFile()), key) << "the key stays";
    EXPECT_EQ(LoadConfig().config.Token, c.token);
  }
  ::umask(oldMask);
}

TEST_F(ConfigFile, LinkedFileIsReplacedBehindTheLink) {
  const std::string real = root_ + "/dotfiles/desktop.json";
  writeFile(real, "{}");
  fs::create_directories(dir());
  fs::create_symlink(real, file());
  Config cfg = withToken("tok");
  cfg.VoiceEnabled = true;
  ASSERT_TRUE(SaveConfig(cfg));
  // Renaming a new file onto the link's own path would replace the link and leave the real file
  // stale; the save has to follow the link first.
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_NE(readFile(real).find("\"voice_enabled\": true"), std::string::npos);
  EXPECT_EQ(LoadConfig().config.Token, "tok");
}

TEST_F(ConfigFile, FailedSaveLeavesThePreviousFile) {
  ASSERT_TRUE(SaveConfig(withToken("first")));
  const std::string before = readFile(file());

  // The key cannot be written: a directory stands in its place.
  fs::remove(keyFile());
  fs::create_directories(keyFile());
  EXPECT_FALSE(SaveConfig(withToken("second")));
  EXPECT_EQ(readFile(file()), before);
  fs::remove(keyFile());

  // The write itself fails. Root ignores permissions, so a file size limit in
  // a child process makes the write run out of room instead.
  ASSERT_TRUE(SaveConfig(withToken("first")));
  // Read anew because the old key was removed above: this save ran with a new key, so the text in
  // `before` no longer applies.
  const std::string again = readFile(file());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal kills a process that exceeds the limit. Ignored, it lets the write
    // fail with an error that SaveConfig can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // 64 bytes are fewer than the settings text needs, while the key file already exists and need
    // not be written.
    struct rlimit lim {
      64, 64
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(SaveConfig(withToken("second")) ? 0 : 7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // 7 means the save reported its failure. A child killed by the signal would not count as exited
  // and fails here too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  EXPECT_EQ(readFile(file()), again);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // A save that fails in a running process cleans up its temporary file. The names are sorted
  // because a directory is listed in no fixed order.
  EXPECT_EQ(names, (std::vector<std::string>{"desktop.json", "desktop.key"}));

  // The settings directory cannot be made: a file stands where it belongs.
  fs::remove_all(xdg_);
  writeFile(xdg_, "not a directory");
  EXPECT_FALSE(SaveConfig(withToken("third")));
  EXPECT_EQ(readFile(xdg_), "not a directory");
}

// A save in one process and a load in another meet through the files alone.
TEST_F(ConfigFile, TokenSurvivesIntoAFreshProcess) {
  tw::test::SavedEnv savedToken("TW_TOOL_TOKEN");
  // The token travels in the environment, so the shell never parses it; the tool's path is quoted
  // in case it contains spaces. Gives the tool's exit code, or -1 if it did not exit normally.
  auto tool = [](const char* mode, const std::string& token) {
    ::setenv("TW_TOOL_TOKEN", token.c_str(), 1);
    int rc = std::system((std::string("'") + TW_CONFIG_TOOL + "' " + mode).c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  ASSERT_TRUE(SaveConfig(withToken(hex64 + "-saved-here")));
  EXPECT_EQ(tool("check", hex64 + "-saved-here"), 0);
  // A wrong token must give 1, which shows that the 0 above comes from a real comparison.
  EXPECT_EQ(tool("check", "something-else"), 1);

  ASSERT_EQ(tool("save", "saved-there"), 0);
  auto loaded = LoadConfig();
  EXPECT_FALSE(loaded.error);
  EXPECT_EQ(loaded.config.Token, "saved-there");
}

}  // namespace
}  // namespace tw::core
