#pragma once
// The program's own small files on disk (settings and key): read with a size
// limit, replaced atomically so that a crash, a full disk or a power cut never
// leaves one half written, kept in owner-only directories. And the folder the
// program itself lives in.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tw::core {

// Writes data to a temporary file in the target's directory, flushes it to
// disk, renames it over the target and flushes the directory. The file always
// ends up with mode 0600, also when it was there before with a wider one: the
// program's files hold secrets or lead to them. When path is a symbolic link,
// the file it points to is replaced and the link stays. On failure the old
// file is untouched and no temporary file remains.
Status writeFileAtomic(const std::string& path, std::string_view data);

// Reads a regular file of at most maxBytes. Directories, devices and pipes in
// the file's place are errors (a pipe never blocks the read). A missing file
// is reported with notFound set, so that callers can treat it as "no file yet".
struct ReadResult {
  std::string data;
  bool notFound = false;
};
Result<ReadResult> readSmallFile(const std::string& path, std::size_t maxBytes);

// The directory part of a path ("." when it has none).
std::string dirName(const std::string& path);

// Creates dir and its missing parents with mode 0700; directories that exist
// keep their modes.
Status makeDirs(const std::string& dir);

// makeDirs, then mode 0700 for dir itself (not its parents), also when it
// existed with a wider one.
Status makePrivateDir(const std::string& dir);

// Mode 0600 for an existing file; a missing one is no error.
Status makePrivateFile(const std::string& path);

// The folder of the running executable as the kernel reports it, where the
// program looks for what is installed beside it (its icon, the recognizer);
// empty when it cannot be told. Never the current folder: that would let the
// folder the program was started from decide what it loads.
std::string ExeDir();

}  // namespace tw::core
