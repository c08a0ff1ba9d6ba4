// Atomic replacement of the program's own files.
#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "settings_fixture.h"

namespace tw::core {
namespace {

using tw::test::modeOf;
using tw::test::readFile;
using tw::test::writeFile;
namespace fs = std::filesystem;

using AtomicWrite = tw::test::SettingsTest;

// Temporary files are hidden names beside the target; none may outlive a write.
std::size_t hiddenFiles(const std::string& where) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(where)) n += e.path().filename().string()[0] == '.';
  return n;
}

TEST_F(AtomicWrite, EveryWriteLeavesTheFileOwnerOnly) {
  const std::string path = root_ + "/f";
  ASSERT_TRUE(writeFileAtomic(path, "one"));
  EXPECT_EQ(readFile(path), "one");
  EXPECT_EQ(modeOf(path), 0600u);

  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(writeFileAtomic(path, std::string("two\0three", 9)));
  EXPECT_EQ(readFile(path), std::string("two\0three", 9));
  EXPECT_EQ(modeOf(path), 0600u);
  ASSERT_TRUE(writeFileAtomic(path, ""));
  EXPECT_EQ(readFile(path), "");
  EXPECT_EQ(hiddenFiles(root_), 0u);  // home, xdg, f
}

TEST_F(AtomicWrite, SymbolicLinkKeepsPointingAtTheReplacedFile) {
  fs::create_directories(root_ + "/real");
  writeFile(root_ + "/real/target", "old");
  ASSERT_EQ(::chmod((root_ + "/real/target").c_str(), 0604), 0);
  // A relative link, reached through a second link.
  fs::create_symlink("real/target", root_ + "/link1");
  fs::create_symlink(root_ + "/link1", root_ + "/link2");
  ASSERT_TRUE(writeFileAtomic(root_ + "/link2", "new"));
  EXPECT_TRUE(fs::is_symlink(root_ + "/link1"));
  EXPECT_TRUE(fs::is_symlink(root_ + "/link2"));
  EXPECT_EQ(readFile(root_ + "/real/target"), "new");
  EXPECT_EQ(modeOf(root_ + "/real/target"), 0600u);

  // A link to a file not made yet creates that file.
  fs::create_symlink("real/later", root_ + "/dangling");
  ASSERT_TRUE(writeFileAtomic(root_ + "/dangling", "made"));
  EXPECT_TRUE(fs::is_symlink(root_ + "/dangling"));
  EXPECT_EQ(readFile(root_ + "/real/later"), "made");

  fs::create_symlink("loop", root_ + "/loop");
  EXPECT_FALSE(writeFileAtomic(root_ + "/loop", "x"));
}

TEST_F(AtomicWrite, FailedWriteLeavesOldFileAndNoTemporary) {
  const std::string path = root_ + "/f";
  writeFile(path, "the old content");
  // The tests run as root, so permissions cannot make a write fail; a file
  // size limit can. It applies to the forked child only.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      4, 4
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = writeFileAtomic(path, "a much longer new content");
    ::_exit(r ? 0 : 7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(readFile(path), "the old content");
  EXPECT_EQ(hiddenFiles(root_), 0u);

  // A directory in the file's place, and a missing directory.
  fs::create_directories(root_ + "/d");
  EXPECT_FALSE(writeFileAtomic(root_ + "/d", "x"));
  EXPECT_TRUE(fs::is_directory(root_ + "/d"));
  EXPECT_FALSE(writeFileAtomic(root_ + "/missing/f", "x"));
  EXPECT_EQ(hiddenFiles(root_), 0u);
}

// Reads up to the cap, whole; one byte more is an error. A file whose size
// the kernel does not tell (those under /proc say 0) is read whole too.
TEST_F(AtomicWrite, SmallFileIsReadWholeUpToTheCap) {
  const std::string path = dir() + "/f";
  for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 100000u}) {
    std::string data(size, 'x');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
    writeFile(path, data);
    for (std::size_t cap : {size, size + 1, size * 3 + 1}) {
      auto read = readSmallFile(path, cap);
      ASSERT_TRUE(read) << size << " " << cap << ": " << read.error().message;
      EXPECT_FALSE(read->notFound);
      EXPECT_EQ(read->data, data) << size << " " << cap;
    }
    if (size > 0) {
      EXPECT_FALSE(readSmallFile(path, size - 1)) << size;
    }
  }
  auto proc = readSmallFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(proc) << proc.error().message;
  EXPECT_NE(proc->data.find("VmRSS:"), std::string::npos);
  EXPECT_FALSE(readSmallFile("/proc/self/status", 16));
  auto missing = readSmallFile(dir() + "/none", 10);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->notFound);
}

TEST(Files, DirNameAndMakeDirs) {
  struct Case {
    const char *path, *dir;
  };
  for (auto [path, dir] : {Case{"a/b/c.json", "a/b"}, Case{"/x/y", "/x"}, Case{"/y", "/"},
                           Case{"y", "."}, Case{"a//b", "a"}}) {
    EXPECT_EQ(dirName(path), dir) << path;
  }
  std::string tmpl = (fs::temp_directory_path() / "tw-dirs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  ASSERT_EQ(::chmod(tmpl.c_str(), 0755), 0);
  ASSERT_TRUE(makeDirs(tmpl + "/p/q//r"));
  EXPECT_EQ(modeOf(tmpl), 0755u);  // existing directories keep their modes
  for (const char* d : {"/p", "/p/q", "/p/q/r"}) EXPECT_EQ(modeOf(tmpl + d), 0700u) << d;
  ASSERT_TRUE(makeDirs(tmpl + "/p/q/r"));
  writeFile(tmpl + "/file", "x");
  EXPECT_FALSE(makeDirs(tmpl + "/file/sub"));
  fs::remove_all(tmpl);
}

TEST(ExeDir, IsTheTestBinaryFolder) {
  EXPECT_EQ(ExeDir(), std::string(TW_BINARY_DIR) + "/tests");
}

}  // namespace
}  // namespace tw::core
