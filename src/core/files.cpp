// Reading the program's own files with a size cap, replacing them atomically
// with owner-only modes, and finding the program's own folder.
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace tw::core {
namespace {

// Owns a file descriptor; closes it on every path.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now and reports close's own failure, which for a written file can
  // be the first sign of a failed write.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string sysError(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// Follows a chain of symbolic links to the path that is finally replaced. A
// link to a file that does not exist yet yields that file's path.
Result<std::string> resolveLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return Fail(sysError(path, errno));
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    if (target.empty() || target[0] != '/') target = dirName(path) + "/" + target;
    path = std::move(target);
  }
  return Fail(sysError(path, ELOOP));
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string dirName(const std::string& path) {
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  auto slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  auto dirEnd = path.find_last_not_of('/', slash);
  if (dirEnd == std::string::npos) return "/";
  return path.substr(0, dirEnd + 1);
}

Status makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::size_t pos = 0;
  for (;;) {
    pos = dir.find('/', pos + 1);
    std::string prefix = dir.substr(0, pos);
    bool last = pos == std::string::npos;
    if (!prefix.empty() && prefix.back() != '/') {
      if (::mkdir(prefix.c_str(), 0700) != 0) {
        int err = errno;
        struct stat st {};
        if (err != EEXIST) return Fail(sysError(prefix, err));
        if (::stat(prefix.c_str(), &st) != 0) return Fail(sysError(prefix, errno));
        if (!S_ISDIR(st.st_mode)) return Fail(sysError(prefix, ENOTDIR));
      }
    }
    if (last) return {};
  }
}

Status makePrivateDir(const std::string& dir) {
  if (auto made = makeDirs(dir); !made) return made;
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(sysError(dir, errno));
  return {};
}

Status makePrivateFile(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT) return Fail(sysError(path, errno));
  return {};
}

Result<ReadResult> readSmallFile(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK: a pipe put in the file's place must not hang the program; it
  // has no effect on regular files.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok()) {
    if (errno == ENOENT) return ReadResult{{}, true};
    return Fail(sysError(path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(sysError(path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(sysError(path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(path + ": keine gewöhnliche Datei");
  auto tooBig = [&] {
    return Fail(path + ": Datei zu groß (mehr als " + std::to_string(maxBytes) + " Bytes)");
  };
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return tooBig();
  ReadResult out;
  // A buffer of the file's size, and one byte more to notice a file that
  // grew after fstat; never one of the cap's size, which would cost a
  // megabyte of zeroes for a settings file of a few hundred bytes. A file
  // whose size the kernel does not tell (0) grows its buffer as it is read.
  out.data.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == out.data.size()) {
      if (have > maxBytes) break;
      out.data.resize(std::min(maxBytes + 1, 2 * have + 4096));
    }
    ssize_t n = ::read(fd.get(), out.data.data() + have, out.data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError(path, errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > maxBytes) return tooBig();
  out.data.resize(have);
  return out;
}

Status writeFileAtomic(const std::string& path, std::string_view data, AtLink link) {
  std::string target = path;
  if (link == AtLink::Follow) {
    auto resolved = resolveLinks(path);
    if (!resolved) return std::unexpected(resolved.error());
    target = std::move(*resolved);
  }
  const std::string dir = dirName(target);

  // lstat: with Follow the target is no link any more (resolveLinks followed
  // every one), with Replace a link is what the rename replaces.
  struct stat old {};
  bool exists = ::lstat(target.c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) return Fail(sysError(target, EISDIR));
  if (exists && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) {
    return Fail(target + ": keine gewöhnliche Datei");
  }

  auto slash = target.rfind('/');
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = dir + "/." + base + ".XXXXXX";
  // mkostemp creates the file with a name no other writer uses.
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.ok()) return Fail(sysError(target, errno));

  auto fail = [&](int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return Fail(sysError(target, err));
  };
  // Owner only, whatever the umask or the old file allowed: a settings file
  // made world-readable by hand (or by a set-up step) is private again after
  // the next save.
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  if (exists && S_ISREG(old.st_mode)) {
    // Only root can give the file back to its owner; for anyone else the
    // file is theirs already.
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) {
      return fail(errno);
    }
  }
  if (!writeAll(fd.get(), data)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);

  // The rename itself lives in the directory; without this flush a power cut
  // can bring back the old name after the new content was reported saved.
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.ok()) return Fail(sysError(dir, errno));
  if (::fsync(dirFd.get()) != 0 && errno != EINVAL) return Fail(sysError(dir, errno));
  return {};
}

std::string ExeDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

}  // namespace tw::core
