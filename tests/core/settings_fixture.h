/*
 * Points the process environment at throwaway directories, so that code looking up HOME or
 * XDG_CONFIG_HOME reads and writes there. The two SavedEnv members capture the old values while
 * the fixture object is built, before SetUp overwrites them, and put them back when it is
 * destroyed, after TearDown has deleted the tree. The free functions let a test plant files and
 * inspect contents and permission bits.
 */
#pragma once
// A private HOME and XDG_CONFIG_HOME under a fresh temporary directory for
// each settings test, restored and removed afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tw::test {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// lstat looks at a symbolic link itself, not at its target. A result of 0 means a failed lstat or
// a file without permission bits.
inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class SavedEnv {
 public:
  explicit SavedEnv(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~SavedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, hence the mutable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tw-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    xdg_ = root_ + "/xdg";
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", xdg_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Where a new settings file goes with this fixture's environment.
  std::string dir() const { return xdg_ + "/tidewhistle-desktop"; }
  std::string file() const { return dir() + "/desktop.json"; }
  std::string keyFile() const { return dir() + "/desktop.key"; }

  SavedEnv savedHome_{"HOME"};
  SavedEnv savedXdg_{"XDG_CONFIG_HOME"};
  std::string root_, home_, xdg_;
};

}  // namespace tw::test
