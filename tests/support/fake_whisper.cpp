/*
 * Steers a scripted recognizer through environment variables and reads back the log of its runs,
 * and answers questions about processes from /proc. The constructor sets the process-wide
 * environment, which later children inherit, so knobs must be set before the child they are meant
 * for starts. ReapHold keeps a helper process alive for as long as a child's reaping is to be held
 * back. The /proc checks share readStat, which treats a process that vanished as a plain failure.
 */
#include "support/fake_whisper.h"

#include <dirent.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef TW_SOURCE_DIR
#error "TW_SOURCE_DIR must be defined"
#endif

namespace tw::test {

std::string FakeWhisperPath() {
  return std::string(TW_SOURCE_DIR) + "/tests/support/fake-whisper-stream";
}

FakeWhisper::FakeWhisper() {
  gchar* d = g_dir_make_tmp("tw-fake-whisper-XXXXXX", nullptr);
  dir_ = d != nullptr ? d : "/tmp";
  g_free(d);
  // Knobs left by an earlier test would otherwise still steer this one. LOG is among them, so it
  // has to be set after this loop.
  for (const char* knob :
       {"DEVICES", "LISTING", "LISTING_HANG", "SCENARIO", "EXIT", "STDERR_FILE", "STDOUT_FILE",
        "FLOOD", "FLOOD_LEN", "SAY", "DELAY_MS", "FIFO", "STAMPS", "THEN", "LOG", "PULSE"})
    ::unsetenv((std::string("TW_FAKE_WHISPER_") + knob).c_str());
  WriteFile("ggml-tiny.bin", "not a real model\n");
  ::setenv("TIDEWHISTLE_WHISPER_STREAM", FakeWhisperPath().c_str(), 1);
  ::setenv("TIDEWHISTLE_WHISPER_MODEL", Model().c_str(), 1);
  Set("LOG", dir_ + "/runs.log");
}

FakeWhisper::~FakeWhisper() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeWhisper::Set(const std::string& knob, const std::string& value) {
  ::setenv(("TW_FAKE_WHISPER_" + knob).c_str(), value.c_str(), 1);
}

std::string FakeWhisper::WriteFile(const std::string& name, const std::string& bytes) {
  std::string path = dir_ + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

// Each log line is split at tabs into process id, standard input target and arguments: 412,
// /dev/null, -m, x gives pid 412 and the arguments -m and x. A missing log gives an empty list.
std::vector<FakeWhisper::Run> FakeWhisper::Runs() const {
  std::vector<Run> runs;
  std::ifstream in(dir_ + "/runs.log");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, '\t')) fields.push_back(f);
    // Without both leading fields there is no run to build, and begin() + 2 below would pass the
    // end.
    if (fields.size() < 2) continue;
    Run r;
    r.pid = static_cast<pid_t>(std::stol(fields[0]));
    r.stdinTarget = fields[1];
    r.args.assign(fields.begin() + 2, fields.end());
    runs.push_back(std::move(r));
  }
  return runs;
}

// Starts the helper with the child's id as its argument, then blocks until it has said one line or
// closed its output. Tracing is therefore settled when the constructor returns.
ReapHold::ReapHold(pid_t child) {
  const std::string helper = std::string(TW_SOURCE_DIR) + "/tests/support/hold-reap";
  const std::string pid = std::to_string(child);
  const char* argv[] = {helper.c_str(), pid.c_str(), nullptr};
  GPid spawned = 0;
  gint in = -1, out = -1;
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the helper to the waitpid in Release.
  if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &spawned, &in, &out,
                                nullptr, nullptr)) {
    // helper_ and release_ are still -1 here, which turns Release into a no-op.
    said_ = "hold-reap did not start";
    return;
  }
  helper_ = spawned;
  release_ = in;
  // One line, written at once by the helper (or the end of its output).
  char c = 0;
  while (::read(out, &c, 1) == 1 && c != '\n') said_ += c;
  ::close(out);
  traced_ = said_ == "traced";
}

ReapHold::~ReapHold() {
  Release();
}

void ReapHold::Release() {
  // Closing the helper's input comes before the wait, since that is the signal to let go. Both
  // members go back to -1, so a second call, such as the destructor's, does nothing.
  if (release_ >= 0) ::close(release_);
  release_ = -1;
  if (helper_ > 0) {
    // Its end lets go of the traced process, dead or alive.
    ::waitpid(helper_, nullptr, 0);
    g_spawn_close_pid(helper_);
  }
  helper_ = -1;
}

namespace {
// Field 4 (ppid) and 3 (state) of /proc/<pid>/stat; the name in field 2 may hold spaces.
bool readStat(pid_t pid, char& state, pid_t& ppid) {
  // Not an ifstream: a process reaped while its file is read makes the read
  // fail (ESRCH), which a stream buffer turns into an exception.
  gchar* contents = nullptr;
  const std::string file = "/proc/" + std::to_string(pid) + "/stat";
  if (!g_file_get_contents(file.c_str(), &contents, nullptr, nullptr)) return false;
  std::string text(contents);
  g_free(contents);
  // The name may itself hold a ')', so the last one counts: in "12 (a) b) S 7" the rest is " S 7",
  // giving state S and parent 7.
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  long pp = 0;
  if (!(rest >> state >> pp)) return false;
  ppid = static_cast<pid_t>(pp);
  return true;
}
}  // namespace

std::vector<pid_t> ChildrenOfSelf() {
  std::vector<pid_t> kids;
  const pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return kids;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are numbers to the last character are processes; "self" yields no digits and
    // is passed over.
    if (end == e->d_name || *end != '\0') continue;
    char state = 0;
    pid_t ppid = 0;
    if (readStat(static_cast<pid_t>(pid), state, ppid) && ppid == self)
      kids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return kids;
}

bool ProcessEnded(pid_t pid) {
  char state = 0;
  pid_t ppid = 0;
  // An entry that cannot be read counts as a process that is gone.
  if (!readStat(pid, state, ppid)) return true;
  // Z is a zombie waiting to be reaped, X a dead process.
  return state == 'Z' || state == 'X';
}

// Asks at least once, even with a limit of zero, and once more after the deadline, so a condition
// that came true during the last sleep still counts. The limit does not interrupt a call of done
// that is running.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tw::test
