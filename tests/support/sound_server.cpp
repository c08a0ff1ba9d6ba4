/*
 * Runs a private PulseAudio server in a scratch folder and controls it through the command line
 * tools pactl and pacmd. PULSE_SERVER is set for the whole process, so pactl and children started
 * later reach this server. Plug loads a source that reads a FIFO, and the feeder thread writes
 * noise into every open FIFO, with mu_ guarding the map they share. modules_ keeps the module
 * index that Unplug needs. Start must have succeeded before sources are plugged in or streams
 * listed.
 */
#include "support/sound_server.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "support/fake_whisper.h"

namespace tw::test {

SoundServer::SoundServer() {
  gchar* d = g_dir_make_tmp("tw-sound-XXXXXX", nullptr);
  dir_ = d != nullptr ? d : "/tmp";
  g_free(d);
  std::ofstream(dir_ + "/server.pa") << "load-module module-native-protocol-unix auth-anonymous=1 "
                                        "socket="
                                     << dir_ << "/native\n"
                                     << "load-module module-cli-protocol-unix\n";
  // The old value is taken before setenv replaces it; hadServer_ tells an unset variable from an
  // empty one.
  if (const char* v = std::getenv("PULSE_SERVER")) hadServer_ = true, oldServer_ = v;
  ::setenv("PULSE_SERVER", ("unix:" + dir_ + "/native").c_str(), 1);
  // The thread may start before the server does: with no FIFO open it has nothing to write.
  feeder_ = std::thread([this] { feed(); });
}

SoundServer::~SoundServer() {
  // The feeder ends first, then the server, and only then does the folder they use go.
  stop_ = true;
  feeder_.join();
  Kill();
  if (hadServer_)
    ::setenv("PULSE_SERVER", oldServer_.c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Returns true only when the server answers, not merely when the process exists. A pid_ already
// held counts as started and is not asked again.
bool SoundServer::Start() {
  if (pid_ > 0) return true;
  // Built before fork: the feeder thread is running, and the child of a threaded process should
  // not allocate memory, since another thread may have held the allocator's lock.
  const std::string runtime = "XDG_RUNTIME_DIR=" + dir_, home = "HOME=" + dir_;
  const std::string conf = dir_ + "/server.pa", log = "--log-target=file:" + dir_ + "/server.log";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setsid();
    // No bus for the server: with a display and no session bus, it would
    // start (or find) the display's one shared bus and claim the name
    // org.PulseAudio1 there, and a second test's server on the same display
    // would find the name taken and end.
    ::execlp("env", "env", "-u", "DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS", runtime.c_str(),
             home.c_str(), "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F",
             conf.c_str(), log.c_str(), nullptr);
    ::_exit(127);
  }
  if (pid_ < 0) return false;
  // pactl info fails until the server accepts connections, so its exit status serves as the
  // readiness check.
  return Eventually(
      [&] {
        bool ok = false;
        pactl({"info"}, &ok);
        return ok;
      },
      std::chrono::seconds(30));
}

// env replaces itself with pulseaudio and keeps the process id, so the signal hits the server
// itself. The wait reaps it.
void SoundServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  for (const auto& [id, index] : modules_) closeFifo(id);
  // Module indexes mean nothing to the next server, so sources must be plugged in again after a
  // restart.
  modules_.clear();
}

// Runs pactl without a shell, waits for it and returns its standard output. The text may be empty
// or partial on failure, so callers that care must look at ok.
std::string SoundServer::pactl(const std::vector<std::string>& args, bool* ok) const {
  std::vector<char*> argv{const_cast<char*>("pactl")};
  // The pointers lead into args, which outlives the blocking call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  const bool ran =
      g_spawn_sync(nullptr, argv.data(), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                   nullptr, nullptr, &out, nullptr, &status, nullptr);
  std::string text = out != nullptr ? out : "";
  g_free(out);
  // True only if pactl could be started and also exited with status 0.
  if (ok) *ok = ran && g_spawn_check_wait_status(status, nullptr);
  return text;
}

bool SoundServer::Plug(const std::string& id, const std::string& description) {
  // The source makes its FIFO itself; one left by a killed server is stale.
  const std::string fifo = dir_ + "/" + id + ".fifo";
  closeFifo(id);
  ::unlink(fifo.c_str());
  bool ok = false;
  // load-module prints the new module's index; "23\n" is trimmed to 23. The quotes in
  // source_properties are for the server's own parser, as no shell removes them, so description
  // must not contain quotes itself.
  std::string index = pactl({"load-module", "module-pipe-source", "source_name=" + id,
                             "file=" + fifo, "format=s16le", "rate=16000", "channels=1",
                             "source_properties='device.description=\"" + description + "\"'"},
                            &ok);
  while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
  if (!ok) return false;
  modules_[id] = index;
  // Read-write, so writing never fails for want of a reader; non-blocking,
  // so a full pipe just drops noise.
  std::lock_guard lock(mu_);
  fifos_[id] = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  return fifos_[id] >= 0;
}

// The lock keeps feed() from writing to a number that was just closed and may belong to another
// file. An unknown id is ignored.
void SoundServer::closeFifo(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = fifos_.find(id);
  if (it == fifos_.end()) return;
  if (it->second >= 0) ::close(it->second);
  fifos_.erase(it);
}

bool SoundServer::Unplug(const std::string& id) {
  auto it = modules_.find(id);
  if (it == modules_.end()) return false;
  bool ok = false;
  pactl({"unload-module", it->second}, &ok);
  // The entry goes even if pactl failed, so a second Unplug of the same id returns false.
  modules_.erase(it);
  closeFifo(id);
  return ok;
}

// Ends each recording stream in turn and goes on after a failure, which only turns the result
// false. With no streams the result is true.
bool SoundServer::EndStreams() {
  bool all = true;
  std::istringstream outputs(pactl({"list", "short", "source-outputs"}));
  for (std::string line; std::getline(outputs, line);) {
    // pactl cannot end a stream; the server's own command line can.
    const std::string runtime = "XDG_RUNTIME_DIR=" + dir_, home = "HOME=" + dir_;
    const std::string index = line.substr(0, line.find('\t'));
    // pacmd finds the server through its runtime folder, so these two variables must match those
    // given in Start.
    const char* argv[] = {"env",   runtime.c_str(),      home.c_str(),
                          "pacmd", "kill-source-output", index.c_str(),
                          nullptr};
    gint status = 0;
    const bool ran =
        g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, nullptr, &status, nullptr);
    all = all && ran && g_spawn_check_wait_status(status, nullptr);
  }
  return all;
}

// Joins two listings: the short one maps source numbers to names, the long one gives each stream's
// source number and process id.
std::vector<std::pair<std::string, pid_t>> SoundServer::Streams() const {
  // Source numbers to names, from "index<TAB>name<TAB>…".
  std::map<std::string, std::string> names;
  std::istringstream sources(pactl({"list", "short", "sources"}));
  for (std::string line; std::getline(sources, line);) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    auto tab2 = line.find('\t', tab + 1);
    // A line of 3, desk and further fields gives names["3"] = "desk". Without a second tab the
    // length is huge and substr stops at the end of the line.
    names[line.substr(0, tab)] = line.substr(tab + 1, tab2 - tab - 1);
  }
  std::vector<std::pair<std::string, pid_t>> streams;
  std::istringstream outputs(pactl({"list", "source-outputs"}));
  for (std::string line; std::getline(outputs, line);) {
    auto text = line.substr(line.find_first_not_of(" \t") == std::string::npos
                                ? line.size()
                                : line.find_first_not_of(" \t"));
    if (text.starts_with("Source Output #")) {
      // Each heading opens a new entry, and the lines below it fill in the last one. The process
      // id stays 0 if the stream names none.
      streams.emplace_back();
    } else if (!streams.empty() && text.starts_with("Source: ")) {
      // 8 is the length of "Source: "; a number that is not in the map gives an empty name.
      streams.back().first = names[text.substr(8)];
    } else if (!streams.empty() && text.starts_with("application.process.id = \"")) {
      // 26 is the length of the prefix with its opening quote; atol stops at the closing one.
      streams.back().second = static_cast<pid_t>(std::atol(text.c_str() + 26));
    }
  }
  return streams;
}

void SoundServer::feed() {
  // The fixed seed makes the noise the same in every run.
  std::minstd_rand noise(7);
  std::vector<int16_t> block(1600);  // 100 ms at 16 kHz
  while (!stop_) {
    // The remainder is 0 to 16, so samples run from -8 to 8: very quiet, but not pure silence. The
    // cast to int comes first, as unsigned arithmetic would wrap below zero.
    for (auto& s : block) s = static_cast<int16_t>(static_cast<int>(noise() % 17) - 8);
    {
      std::lock_guard lock(mu_);
      for (auto& [id, fd] : fifos_) {
        // A failed or short write is ignored on purpose. The lock covers the writes but not the
        // sleep, so Plug and closeFifo wait only briefly.
        if (fd >= 0) (void)!::write(fd, block.data(), block.size() * sizeof block[0]);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tw::test
