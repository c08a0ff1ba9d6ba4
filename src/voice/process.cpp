// Starting, killing and reaping recognizer processes.
//
// Every child is forked by one long-lived thread. The child asks the kernel
// for SIGKILL when its parent goes away (PR_SET_PDEATHSIG), so a recognizer
// never outlives the program, not even when the program is killed. Linux fires
// that signal when the *thread* that forked the child ends, not the process:
// forking from a short-lived background task would kill the recognizer as soon
// as that task returned. The spawning thread therefore lives until the program
// ends and does nothing else.
#include <fcntl.h>
#include <glib.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "core/utf8.h"
#include "voice/internal.h"

namespace tw::voice {
namespace {

class Spawner {
 public:
  Spawner() {
    std::thread([this] { run(); }).detach();
  }
  template <class F>
  auto call(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// Lives as long as the process: its thread must never end (see above), and no
// destructor may race it at exit.
Spawner& spawner() {
  static Spawner* s = new Spawner();
  return *s;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.release()) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

std::string shown(const std::string& path) {
  return core::RepairUtf8(path, core::Nul::Replace);
}

std::string failure(const char* what, int err) {
  return std::string(what) + ": " + g_strerror(err);
}

// What the child needs between vfork and exec, all prepared before.
struct ChildSetup {
  char* const* argv;
  pid_t parent;
  int in, out, err, execReport;
};

// The child side of a vfork. It shares the parent's memory until exec: only
// system calls here, nothing that allocates, locks or returns.
[[noreturn]] __attribute__((noinline)) void execChild(const ChildSetup& c) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != c.parent) ::_exit(127);  // the program ended while we forked
  // A fresh signal state: blocked or ignored signals would be inherited
  // through exec (an ignored SIGTERM or SIGPIPE changes how it ends), and a
  // handler of the parent must not run here before the exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0) continue;
    const bool reset = sig == SIGPIPE || sig == SIGINT || sig == SIGTERM || sig == SIGQUIT ||
                       sig == SIGHUP || sig == SIGCHLD ||
                       (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN);
    if (reset) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(c.in, 0) < 0 || ::dup2(c.out, 1) < 0 || ::dup2(c.err, 2) < 0) {
    int e = errno;
    (void)!::write(c.execReport, &e, sizeof e);
    ::_exit(127);
  }
  // Descriptors other libraries opened without O_CLOEXEC stay out of the child.
#ifdef SYS_close_range
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
  ::execv(c.argv[0], c.argv);
  int e = errno;
  (void)!::write(c.execReport, &e, sizeof e);
  ::_exit(127);
}

// Starts the child: its pid, or -1 with errno set.
//
// vfork: the child borrows this process's memory until it execs, so the
// kernel copies no page tables. A fork would copy them for the whole program,
// and the window's thread could not even take a page fault meanwhile. Until
// the child has set its own signal handlers, no handler of this process may
// run in it, on this process's memory: every signal is blocked around the
// call. A frame of its own, so that no caller's variable lives across vfork.
__attribute__((noinline)) pid_t vforkExec(const ChildSetup& setup) {
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::vfork();
  if (pid == 0) execChild(setup);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = err;
  return pid;
}

Result<Child> forkExec(const std::string& path, const std::vector<std::string>& args,
                       bool pipeStdout) {
  // Everything the child needs is prepared here: between vfork and exec only
  // system calls are allowed.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return Fail(failure("/dev/null kann nicht geöffnet werden", errno));
  Fd nullOut;
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, execPipe[2] = {-1, -1};
  if (pipeStdout) {
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return Fail(failure("Pipe fehlgeschlagen", errno));
  } else {
    nullOut.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nullOut.fd < 0) return Fail(failure("/dev/null kann nicht geöffnet werden", errno));
  }
  Fd outR(outPipe[0]), outW(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Fail(failure("Pipe fehlgeschlagen", errno));
  Fd errR(errPipe[0]), errW(errPipe[1]);
  if (::pipe2(execPipe, O_CLOEXEC) != 0) return Fail(failure("Pipe fehlgeschlagen", errno));
  Fd execR(execPipe[0]), execW(execPipe[1]);

  const ChildSetup setup{argv.data(), ::getpid(), in.fd, pipeStdout ? outW.fd : nullOut.fd,
                         errW.fd,     execW.fd};

  const pid_t pid = vforkExec(setup);
  if (pid < 0) return Fail(failure("Prozess kann nicht gestartet werden", errno));

  // The parent keeps only the read ends. exec closes the child's copy of the
  // report pipe; anything read from it is the errno of a failed start.
  { Fd done(execW.release()); }
  { Fd done(outW.release()); }
  { Fd done(errW.release()); }
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(execR.fd, &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(shown(path) + " kann nicht gestartet werden: " + g_strerror(childErr));
  }
  return Child{pid, outR.release(), errR.release()};
}

}  // namespace

Result<Child> spawnChild(const std::string& path, const std::vector<std::string>& args,
                         bool pipeStdout) {
  return spawner().call([&] { return forkExec(path, args, pipeStdout); });
}

void Process::cancel() {
  std::lock_guard lock(mu_);
  fired_ = true;
  if (!reaped_) ::kill(pid_, SIGKILL);
}

bool Process::cancelled() const {
  std::lock_guard lock(mu_);
  return fired_;
}

int Process::wait() {
  // Wait without reaping first: until the pid is reaped it cannot be reused,
  // so Cancel may still send its signal safely.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  reapedCv_.notify_all();
  return status;
}

void Process::awaitReaped(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  reapedCv_.wait_for(lock, limit, [&] { return reaped_; });
}

bool Process::reaped() const {
  std::lock_guard lock(mu_);
  return reaped_;
}

std::string describeWaitStatus(int status) {
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sigabbrev_np(sig);
    std::string text = "Signal " + std::to_string(sig);
    if (name != nullptr) text += std::string(" (SIG") + name + ")";
    return text;
  }
  if (WIFEXITED(status)) return "Exit-Status " + std::to_string(WEXITSTATUS(status));
  return "Status " + std::to_string(status);
}

void runTask(std::function<void()> fn) {
  std::thread(std::move(fn)).detach();
}

}  // namespace tw::voice
