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
// Writes the entry (atomically, owner-only) or removes it; a missing entry
// is no error when removing.
tw::Status setAutostart(bool on);

// The program the entry starts: the installed link <prefix>/bin/tidewhistle
// when the running program is the one installed beside it in
// <prefix>/lib/tidewhistle, otherwise the running program's own path.
std::string autostartProgram();
// The same for a program at the path self.
std::string autostartProgramFor(const std::string& self);
// The entry's text for that program, its Exec line quoted as desktop entries
// require.
std::string autostartEntry(std::string_view program);

}  // namespace tw::app
