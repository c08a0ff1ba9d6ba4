// The XDG autostart entry (example.tidewhistle.Desktop.desktop) that starts
// the program in the background at login.
#include "app/autostart.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/files.h"

namespace tw::app {
namespace {

constexpr const char* kEntryName = "example.tidewhistle.Desktop.desktop";

std::string absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '/' ? std::string(v) : std::string();
}

std::string runningProgram() {
  char* path = g_file_read_link("/proc/self/exe", nullptr);
  if (!path) return {};
  std::string out = path;
  g_free(path);
  return out;
}

std::string realPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string out = real;
  std::free(real);
  return out;
}

// An argument of an Exec line: quoted when it holds anything but plain path
// characters, with the characters that stay special inside quotes escaped.
// The line is a desktop entry string too, so every backslash is doubled once
// more, and a "%" (a field code) is written "%%".
std::string execArgument(std::string_view arg) {
  bool plain = !arg.empty();
  for (char c : arg) {
    if (!(g_ascii_isalnum(c) || std::strchr("/._+-", c))) plain = false;
  }
  if (plain) return std::string(arg);
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace

std::string autostartPath() {
  std::string dir = absoluteEnv("XDG_CONFIG_HOME");
  if (dir.empty()) {
    std::string home = absoluteEnv("HOME");
    if (home.empty()) home = g_get_home_dir();
    if (home.empty() || home[0] != '/') return {};
    dir = home + "/.config";
  }
  return dir + "/autostart/" + kEntryName;
}

bool autostartEnabled() {
  const std::string path = autostartPath();
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

tw::Status setAutostart(bool on) {
  const std::string path = autostartPath();
  if (path.empty()) return tw::Fail("kein Einstellungsordner bekannt");
  if (!on) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return tw::Fail(std::string(std::strerror(errno)) + " (" + path + ")");
    }
    return {};
  }
  const std::string program = autostartProgram();
  if (program.empty()) return tw::Fail("der Pfad des Programms ist unbekannt");
  // A desktop entry holds UTF-8 lines: a path that is neither cannot stand in it.
  bool control = false;
  for (char c : program) control = control || static_cast<unsigned char>(c) < 0x20;
  if (control || !g_utf8_validate(program.data(), static_cast<gssize>(program.size()), nullptr)) {
    return tw::Fail("der Pfad des Programms passt nicht in einen Autostart-Eintrag");
  }
  if (auto made = tw::core::makeDirs(tw::core::dirName(path)); !made) return made;
  return tw::core::writeFileAtomic(path, autostartEntry(program));
}

std::string autostartProgram() {
  return autostartProgramFor(runningProgram());
}

std::string autostartProgramFor(const std::string& self) {
  if (self.empty()) return {};
  // <prefix>/lib/tidewhistle/tidewhistle, linked from <prefix>/bin: the link
  // stays valid across updates of the package, the versioned target need not.
  const std::string pkgDir = tw::core::dirName(self);
  const std::string libDir = tw::core::dirName(pkgDir);
  if (pkgDir.ends_with("/lib/tidewhistle") && libDir.ends_with("/lib")) {
    const std::string link = tw::core::dirName(libDir) + "/bin/tidewhistle";
    const std::string target = realPath(link);
    if (!target.empty() && target == realPath(self)) return link;
  }
  return self;
}

std::string autostartEntry(std::string_view program) {
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tidewhistle Desktop\n"
      "Comment=Hört im Hintergrund auf den Sprachbefehl und das Clip-Kürzel\n"
      "Exec=";
  entry += execArgument(program);
  entry +=
      " --background\n"
      "Icon=example.tidewhistle.Desktop\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n";
  return entry;
}

}  // namespace tw::app
