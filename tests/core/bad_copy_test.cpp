// The copy a settings file that could not be read leaves behind
// (desktop.json.bad) before a save replaces it: kept wherever the file lies,
// owner-only, and without a token in clear.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/config.h"
#include "settings_fixture.h"

namespace tw::core {
namespace {

using tw::test::modeOf;
using tw::test::readFile;
using tw::test::writeFile;
namespace fs = std::filesystem;

// A fresh folder on another file system than `near` (a hard link cannot
// cross one), removed with the object; empty when there is none.
class OtherFileSystem {
 public:
  explicit OtherFileSystem(const std::string& near) {
    std::string tmpl = "/dev/shm/tw-bad-copy-XXXXXX";
    struct stat a {
    }, b{};
    if (::stat(near.c_str(), &a) != 0 || ::mkdtemp(tmpl.data()) == nullptr) return;
    if (::stat(tmpl.c_str(), &b) == 0 && a.st_dev != b.st_dev) {
      dir_ = tmpl;
    } else {
      fs::remove_all(tmpl);
    }
  }
  ~OtherFileSystem() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

using BadCopy = tw::test::SettingsTest;

const std::string kHex = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";

// A file with a typo that still holds a token in plain, under either key. Words
// that are no token (an envelope, 63 or 65 hex digits, hex within a longer
// word) stay as they are, and so does every other byte.
TEST_F(BadCopy, IsAnOwnerOnlyCopyWithPlainTokensMasked) {
  const std::string broken =
      "{\"base_url\": \"https://svc.example\",\n  \"token\": \"" + kHex + "\", \"api_key\":\"" +
      kHex + "\",\n  \"voice_device_name\": \"USB " + kHex.substr(1) + " / " + kHex + "f / x" +
      kHex + "\",\n  \"old\": \"twgcm1:q+" + kHex + "g/A\",\n  \"voice_enabled\": tru\xc3\xa4}";
  const std::string masked =
      "{\"base_url\": \"https://svc.example\",\n  \"token\": \"***\", "
      "\"api_key\":\"***\",\n  \"voice_device_name\": \"USB " +
      kHex.substr(1) + " / " + kHex + "f / x" + kHex + "\",\n  \"old\": \"twgcm1:q+" + kHex +
      "g/A\",\n  \"voice_enabled\": tru\xc3\xa4}";
  OtherFileSystem other(root_);
  if (other.dir().empty()) GTEST_SKIP() << "no second file system at /dev/shm";

  struct Case {
    const char* name;
    std::function<std::string()> place;  // puts `broken` in place; where its bytes are
  };
  const Case cases[] = {
      {"a file of its own",
       [&] {
         writeFile(file(), broken);
         return file();
       }},
      // The link cannot be followed by a hard link: the copy must be made
      // of the bytes.
      {"a link to a file on another file system",
       [&] {
         const std::string real = other.dir() + "/desktop.json";
         writeFile(real, broken);
         fs::create_directories(dir());
         fs::create_symlink(real, file());
         return real;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    const std::string real = c.place();
    ASSERT_TRUE(::chmod(real.c_str(), 0644) == 0);
    ASSERT_TRUE(LoadConfig().error);

    auto kept = KeepBadCopy(file());
    ASSERT_TRUE(kept) << kept.error().message;
    const std::string copy = file() + ".bad";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy)));
    EXPECT_EQ(readFile(copy), masked);
    EXPECT_EQ(modeOf(copy), 0600u);
    EXPECT_EQ(readFile(real), broken) << "the file itself is left to the save";
    EXPECT_EQ(modeOf(real), 0644u);
  }
}

// A file too large to copy in memory is linked, and only where a link can
// be made; elsewhere no copy is kept, and the error names both reasons.
TEST_F(BadCopy, AFileTooLargeToCopyIsLinkedWhereItCanBe) {
  OtherFileSystem other(root_);
  if (other.dir().empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  auto makeLarge = [](const std::string& path) {
    writeFile(path, "{\"base_url\": ");
    fs::resize_file(path, 9u << 20);  // sparse: no disk or memory spent
  };
  const std::string copy = file() + ".bad";

  makeLarge(file());
  ASSERT_TRUE(KeepBadCopy(file()));
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(file().c_str(), &a), 0);
  ASSERT_EQ(::lstat(copy.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(modeOf(copy), 0600u);

  fs::remove_all(dir());
  const std::string real = other.dir() + "/desktop.json";
  makeLarge(real);
  fs::create_directories(dir());
  fs::create_symlink(real, file());
  auto kept = KeepBadCopy(file());
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().message.find("zu groß"), std::string::npos) << kept.error().message;
  EXPECT_NE(kept.error().message.find(copy + ": "), std::string::npos) << kept.error().message;
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
  for (const auto& entry : fs::directory_iterator(dir())) {
    EXPECT_EQ(entry.path().filename(), "desktop.json") << "no temporary file is left";
  }
}

}  // namespace
}  // namespace tw::core
