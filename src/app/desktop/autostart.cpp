// The XDG autostart entry (example.tidewhistle.Desktop.desktop) that starts
// the program in the background at login.
#include "app/desktop/autostart.h"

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

// True when both paths name the same file (following links).
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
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
  if (on) return writeAutostart(autostartProgram());
  const std::string path = autostartPath();
  if (path.empty()) return tw::Fail("kein Einstellungsordner bekannt");
  // unlink removes a link at the path itself, not the file it points to.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return tw::Fail(std::string(std::strerror(errno)) + " (" + path + ")");
  }
  return {};
}

tw::Status writeAutostart(const std::string& program) {
  const std::string path = autostartPath();
  if (path.empty()) return tw::Fail("kein Einstellungsordner bekannt");
  if (program.empty()) return tw::Fail("der Pfad des Programms ist unbekannt");
  // A desktop entry holds UTF-8 lines: a path that is neither cannot stand in it.
  bool control = false;
  for (char c : program) control = control || static_cast<unsigned char>(c) < 0x20;
  if (control || !g_utf8_validate(program.data(), static_cast<gssize>(program.size()), nullptr)) {
    return tw::Fail("der Pfad des Programms passt nicht in einen Autostart-Eintrag");
  }
  // Written as "%%" the entry is valid, but GLib looks for the program under
  // the Exec line's words before it expands field codes, finds no
  // ".../100%%/tidewhistle" and starts nothing.
  if (program.find('%') != std::string::npos) {
    return tw::Fail("ein Programm, in dessen Pfad „%“ steht, startet die Sitzung nicht: " +
                    program);
  }
  // An entry naming a file that is gone (or no program) would show the box
  // as on while nothing starts at login.
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return tw::Fail(program + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0) {
    return tw::Fail(program + ": keine ausführbare Datei");
  }
  if (auto made = tw::core::makeDirs(tw::core::dirName(path)); !made) return made;
  return tw::core::writeFileAtomic(path, autostartEntry(program), tw::core::AtLink::Replace);
}

std::string autostartProgram() {
  return autostartProgramFor(programBehind("/proc/self/exe"));
}

std::string programBehind(const std::string& exeLink) {
  char* read = g_file_read_link(exeLink.c_str(), nullptr);
  if (!read) return {};
  std::string path = read;
  g_free(read);
  // The kernel appends " (deleted)" once the file the process runs is gone
  // from its path; the path as it was is where a package upgrade put the
  // new version. A file that really bears the suffix in its name is the
  // running one itself and keeps it.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted) && !sameFile(path, exeLink)) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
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
