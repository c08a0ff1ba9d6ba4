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

// What writeFileAtomic does with a symbolic link at the path it writes.
enum class AtLink {
  // The file it points to is replaced and the link stays: the settings file
  // may be a link the user made on purpose (into a dotfiles folder, say).
  Follow,
  // The link itself is replaced by the file; what it pointed to is left
  // alone. For files whose place is the program's own (the autostart entry,
  // the copy of unreadable settings), where a link would let the write land
  // on, and make private, any file of the user's.
  Replace,
};

// Writes data to a temporary file in the target's directory, flushes it to
// disk, renames it over the target and flushes the directory. The file always
// ends up with mode 0600, also when it was there before with a wider one: the
// program's files hold secrets or lead to them. A symbolic link at path is
// treated as `link` says. On failure the old file is untouched and no
// temporary file remains.
Status writeFileAtomic(const std::string& path, std::string_view data,
                       AtLink link = AtLink::Follow);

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
