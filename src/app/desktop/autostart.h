#pragma once
// Starting with the desktop session: the XDG autostart entry that runs the
// program with --background at login. The entry itself is the setting: the
// check box on the microphone page shows whether it exists.
#include <string>
#include <string_view>

#include "core/error.h"

namespace tw::app {

// $XDG_CONFIG_HOME/autostart/example.tidewhistle.Desktop.desktop (a relative
// or empty XDG_CONFIG_HOME counts as unset: $HOME/.config); "" when no folder
// is known.
std::string autostartPath();
// True when the entry exists.
bool autostartEnabled();
// Writes the entry for autostartProgram() or removes it; a missing entry is
// no error when removing. A symbolic link at the entry's path is replaced or
// removed itself, never what it points to.
tw::Status setAutostart(bool on);
// Writes the entry (atomically, owner-only) that starts program. Refused,
// and nothing written, for a path a desktop entry cannot carry or the
// desktop would not start (control characters, not UTF-8, a "%"), and for
// one that is not an executable file.
tw::Status writeAutostart(const std::string& program);

// The program the entry starts: the installed link <prefix>/bin/tidewhistle
// when the running program is the one installed beside it in
// <prefix>/lib/tidewhistle, otherwise the running program's own path.
std::string autostartProgram();
// The same for a program at the path self.
std::string autostartProgramFor(const std::string& self);
// The path of the program a process runs, read from its exe link
// ("/proc/self/exe", "/proc/<pid>/exe"); "" when it cannot be read. A program
// whose file was replaced or removed while it runs (a package upgrade) is
// named by the path it was started from, without the " (deleted)" the kernel
// adds.
std::string programBehind(const std::string& exeLink);
// The entry's text for that program, its Exec line quoted as desktop entries
// require.
std::string autostartEntry(std::string_view program);

}  // namespace tw::app
