// The engine: one recognizer process at a time, its two readers and its waiter.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/utf8.h"
#include "voice/internal.h"
#include "voice/voice.h"

namespace tw::voice {

struct Engine::State {
  std::shared_ptr<EventQueue> events;
  Clock now;
  std::chrono::milliseconds listingDeadline;
  std::chrono::milliseconds stoppedWait;

  // mu guards everything below it. No event is sent while it is held, except
  // by Start, which never waits on the queue.
  mutable std::mutex mu;
  // The running recognizer, with its cancellation; empty when idle.
  std::shared_ptr<Process> cmd;
  std::optional<std::chrono::steady_clock::time_point> last;  // last accepted clip command
  int64_t captureID = 0;
  std::string captureName;
  std::uint64_t currentRun = 0;  // see CurrentRun
  std::uint64_t runs = 0;        // runs started so far
  std::uint64_t heldRun = 0;     // the run whose events wait for Release, 0 for none
  std::condition_variable released;
  // The last recognizer stopped: a new one is forked only once it is reaped
  // (see lockAfterPrevious).
  std::shared_ptr<Process> previous;

  // For the recognizer's own threads: waits while the run is held and while
  // the queue is full, so a flood of output backs up in the recognizer's pipe
  // instead of in memory.
  void send(std::string kind, std::string text, std::uint64_t run, bool ended = false) {
    {
      std::unique_lock lock(mu);
      released.wait(lock, [&] { return heldRun != run; });
    }
    // Whatever the recognizer printed is repaired before it can reach a label.
    events->Push(Event{std::move(kind), core::RepairUtf8(text, core::Nul::Replace), run, ended});
  }
  // For Start and Stop, which run on the thread the queue's consumer may be
  // waiting for: never waits.
  void sendNoWait(std::string kind, std::string text, std::uint64_t run) {
    events->PushNoWait(Event{std::move(kind), core::RepairUtf8(text, core::Nul::Replace), run});
  }
};

namespace {

using State = Engine::State;

// Takes mu once the recognizer stopped last has been reaped, or once
// stoppedWait has passed: one recognizer at a time, also in the moment after
// a stop. The wait itself happens without mu, so that the window's calls
// (CurrentRun, Running, RecognizerPid) never wait for a process to end.
std::unique_lock<std::mutex> lockAfterPrevious(State& st) {
  const auto until = std::chrono::steady_clock::now() + st.stoppedWait;
  std::unique_lock lock(st.mu);
  // A stop while this one waited leaves another process to wait for.
  while (st.previous && !st.previous->reaped() && std::chrono::steady_clock::now() < until) {
    auto previous = st.previous;
    lock.unlock();
    previous->awaitReaped(std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now()));
    lock.lock();
  }
  st.previous.reset();
  return lock;
}

// The transcript reader: every non-empty line is "heard"; the clip command
// also yields "clip" unless one was accepted less than 12 seconds ago.
void scan(const std::shared_ptr<State>& st, int fd, std::uint64_t run) {
  LineReader reader(fd, kTranscriptLineMax);
  std::string line;
  while (reader.next(line)) {
    std::string text = transcriptText(line);
    if (text.empty()) continue;
    st->send("heard", cutText(text, kHeardTextMax), run);
    if (!isClipCommand(line)) continue;
    bool accepted = false;
    {
      std::lock_guard lock(st->mu);
      auto now = st->now();
      if (!st->last || now - *st->last >= kClipDebounce) {
        st->last = now;
        accepted = true;
      }
    }
    if (accepted) st->send("clip", text, run);
  }
  // After an over-long line no more events come from this stream, but the
  // recognizer must not block on a full pipe: keep emptying it.
  if (reader.tooLong()) drain(fd);
  ::close(fd);
}

// The diagnostics reader: microphone open or failed, model failed.
void scanStatus(const std::shared_ptr<State>& st, int fd, std::uint64_t run) {
  LineReader reader(fd, kStatusLineMax);
  std::string line;
  while (reader.next(line)) {
    std::string raw = removeEscapes(core::RepairUtf8(line, core::Nul::Replace));
    std::string normal = normalize(raw);
    if (normal.find("couldn t open an audio device") != std::string::npos ||
        normal.find("audio init failed") != std::string::npos) {
      st->send("error", "Mikrofon konnte nicht geöffnet werden: " + raw, run);
    } else if (normal.find("obtained spec for input device") != std::string::npos) {
      std::string name;
      {
        std::lock_guard lock(st->mu);
        name = st->captureName;
      }
      st->send("status", "MIKROFON BEREIT · " + name, run);
    } else if (normal.find("failed to initialize whisper") != std::string::npos) {
      st->send("error", raw, run);
    }
  }
  if (reader.tooLong()) drain(fd);
  ::close(fd);
}

void waitFor(const std::shared_ptr<State>& st, const std::shared_ptr<Process>& proc,
             std::uint64_t run) {
  int status = proc->wait();
  {
    std::lock_guard lock(st->mu);
    if (st->cmd == proc) st->cmd.reset();  // a newer process keeps its entry
  }
  if (proc->cancelled()) return;  // ended by Stop: nothing to report
  bool success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  st->send("error",
           "Spracherkennung beendet: " +
               (success ? std::string("unerwartet") : describeWaitStatus(status)),
           run, /*ended=*/true);
}

}  // namespace

Engine::Engine(std::shared_ptr<EventQueue> events, int64_t captureID, std::string captureName)
    : Engine(std::move(events), captureID, std::move(captureName), Options{}) {}

Engine::Engine(std::shared_ptr<EventQueue> events, int64_t captureID, std::string captureName,
               Options options)
    : events_(std::move(events)), state_(std::make_shared<State>()) {
  state_->events = events_;
  state_->now =
      options.now ? std::move(options.now) : [] { return std::chrono::steady_clock::now(); };
  state_->listingDeadline = options.listingDeadline;
  state_->stoppedWait = options.stoppedWait;
  state_->captureID = captureID;
  state_->captureName = std::move(captureName);
}

Engine::~Engine() {
  std::lock_guard lock(state_->mu);
  if (state_->cmd) {
    state_->cmd->cancel();
    state_->cmd.reset();
  }
  state_->heldRun = 0;
  state_->released.notify_all();
}

Status Engine::Start() {
  State& st = *state_;
  auto lock = lockAfterPrevious(st);
  if (st.cmd) return {};
  auto paths = locate();
  if (!paths) return std::unexpected(paths.error());
  auto device = ResolveDevice(st.captureName, st.captureID, st.listingDeadline);
  if (!device) return std::unexpected(device.error());
  if (auto run = startLocked(*paths, *device, false); !run) return std::unexpected(run.error());
  return {};
}

Status Engine::StartOn(const Device& device) {
  State& st = *state_;
  auto lock = lockAfterPrevious(st);
  if (st.cmd) return {};
  auto paths = locate();
  if (!paths) return std::unexpected(paths.error());
  if (auto run = startLocked(*paths, device, false); !run) return std::unexpected(run.error());
  return {};
}

Result<std::uint64_t> Engine::StartHeld(const Device& device, const Cancellation& cancel) {
  State& st = *state_;
  auto lock = lockAfterPrevious(st);
  // Checked under mu: a Stop after Cancel finds whatever was started here.
  if (cancel.Cancelled()) return Fail("abgebrochen");
  if (st.cmd) return st.currentRun;
  auto paths = locate();
  if (!paths) return std::unexpected(paths.error());
  return startLocked(*paths, device, true);
}

void Engine::Release(std::uint64_t run) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->heldRun != run) return;
    state_->sendNoWait("status", "VOICE AKTIV · " + state_->captureName, run);
    state_->heldRun = 0;
  }
  state_->released.notify_all();
}

Result<std::uint64_t> Engine::startLocked(const Paths& paths, const Device& device, bool hold) {
  State& st = *state_;
  st.captureID = device.ID;
  st.captureName = device.Name;

  compilePatterns();
  const int threads = std::min(availableProcessors(), 4);
  auto child = spawnChild(
      paths.recognizer,
      {"-m", paths.model, "-t", std::to_string(threads), "--step", "0", "--length", "5000",
       "--keep", "200", "-vth", "0.55", "-fth", "100", "-l", "de", "-c", std::to_string(device.ID)},
      /*pipeStdout=*/true);
  if (!child) return std::unexpected(child.error());

  auto proc = std::make_shared<Process>(child->pid);
  st.cmd = proc;
  const std::uint64_t run = ++st.runs;
  st.currentRun = run;
  if (hold) st.heldRun = run;
  auto shared = state_;
  int out = child->out, err = child->err;
  runTask([shared, out, run] { scan(shared, out, run); });
  runTask([shared, err, run] { scanStatus(shared, err, run); });
  runTask([shared, proc, run] { waitFor(shared, proc, run); });
  // A held run says so once it is released, ahead of anything it printed.
  if (!hold) st.sendNoWait("status", "VOICE AKTIV · " + device.Name, run);
  return run;
}

void Engine::Stop() {
  std::uint64_t stopped = 0;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cmd) {
      state_->cmd->cancel();
      state_->previous = std::move(state_->cmd);
    }
    stopped = std::exchange(state_->currentRun, 0);
    state_->heldRun = 0;
  }
  state_->released.notify_all();
  state_->sendNoWait("status", "VOICE AUS", stopped);
}

void Engine::SetDevice(int64_t id, std::string name) {
  std::lock_guard lock(state_->mu);
  state_->captureID = id;
  state_->captureName = std::move(name);
}

int64_t Engine::CaptureID() const {
  std::lock_guard lock(state_->mu);
  return state_->captureID;
}

std::string Engine::CaptureName() const {
  std::lock_guard lock(state_->mu);
  return state_->captureName;
}

bool Engine::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->cmd != nullptr;
}

pid_t Engine::RecognizerPid() const {
  std::lock_guard lock(state_->mu);
  return state_->cmd ? state_->cmd->pid() : 0;
}

std::uint64_t Engine::CurrentRun() const {
  std::lock_guard lock(state_->mu);
  return state_->currentRun;
}

}  // namespace tw::voice
