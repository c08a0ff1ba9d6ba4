// End to end with the real recognizer: tw::voice::Engine runs the real
// whisper-stream, found in "voice" beside this program, on SDL's disk audio
// driver, which plays a prepared feed as if it came from a microphone.
// bench/voice-e2e installs the recognizer, makes the feeds and runs this
// program; run on its own it only reports what is missing.
//
// Figures:
//   UtteranceToClip  the time from the end of the spoken words in the feed to
//                    the "clip" event leaving the queue. The feed starts when
//                    the recognizer opens its device, which it reports on
//                    stderr ("MIKROFON BEREIT" event), so the end of the words
//                    is that moment plus their offset in the feed.
//   IdleListening    CPU of the recognizer process and of this process (the
//                    engine's readers) while the recognizer hears only quiet
//                    noise.
// The program exits non-zero when no "clip" event arrives, so the script can
// use it as a check as well as a measurement.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "voice/voice.h"

namespace {

using Clock = std::chrono::steady_clock;
using tw::voice::Engine;
using tw::voice::Event;
using tw::voice::EventQueue;

bool gFailed = false;

void fail(benchmark::State& state, const std::string& why) {
  gFailed = true;
  std::fprintf(stderr, "voice e2e: %s\n", why.c_str());
  state.SkipWithError(why.c_str());
}

struct Feeds {
  std::string speech;
  double speechEnd = 0;  // seconds into the speech feed where the words end
  std::string idle;
};

std::optional<Feeds> feedsFromEnv() {
  const char* speech = std::getenv("TW_E2E_FEED");
  const char* end = std::getenv("TW_E2E_SPEECH_END");
  const char* idle = std::getenv("TW_E2E_IDLE_FEED");
  if (!speech || !end || !idle) return std::nullopt;
  return Feeds{speech, std::strtod(end, nullptr), idle};
}

void useFeed(const std::string& path) {
  // The recognizer inherits this process's environment. Set only while no
  // engine runs, so no other thread reads the environment meanwhile.
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILEIN", path.c_str(), 1);
}

struct Seen {
  Event event;
  Clock::time_point at;
};

// Pops events until one of `kind` whose text starts with `prefix` arrives or
// the deadline passes. Every popped event is kept in `log`.
std::optional<Seen> waitFor(EventQueue& q, const std::string& kind, const std::string& prefix,
                            Clock::duration timeout, std::vector<Seen>& log) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto e = q.PopFor(std::chrono::milliseconds(50));
    if (!e) continue;
    Seen s{std::move(*e), Clock::now()};
    log.push_back(s);
    if (s.event.Kind == kind && s.event.Text.rfind(prefix, 0) == 0) return s;
  }
  return std::nullopt;
}

std::string describe(const std::vector<Seen>& log) {
  std::ostringstream out;
  for (const auto& s : log) out << "\n  " << s.event.Kind << ": " << s.event.Text;
  return out.str();
}

// The recognizer is this process's child; the engine keeps its id to itself.
std::optional<pid_t> recognizerPid() {
  const pid_t self = getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == self && line.substr(open + 1, close - open - 1) == "whisper-stream")
      return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

double processCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double selfCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void BM_UtteranceToClip(benchmark::State& state) {
  const auto feeds = feedsFromEnv();
  if (!feeds)
    return fail(
        state,
        "TW_E2E_FEED, TW_E2E_SPEECH_END, TW_E2E_IDLE_FEED fehlen: bench/voice-e2e ausführen");
  useFeed(feeds->speech);
  std::vector<double> latencies, starts;
  bool printed = false;
  for (auto _ : state) {
    auto q = std::make_shared<EventQueue>();
    Engine engine(q, 0, "");  // no saved device: the first one listed
    const auto t0 = Clock::now();
    if (auto started = engine.Start(); !started)
      return fail(state, "Start: " + started.error().message);
    starts.push_back(ms(Clock::now() - t0));

    std::vector<Seen> log;
    auto open = waitFor(*q, "status", "MIKROFON BEREIT", std::chrono::seconds(20), log);
    if (!open) return fail(state, "kein MIKROFON BEREIT:" + describe(log));
    auto clip = waitFor(*q, "clip", "", std::chrono::seconds(30), log);
    if (!clip) return fail(state, "kein clip-Ereignis:" + describe(log));
    const auto spokenEnd = open->at + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(feeds->speechEnd));
    const double latency = ms(clip->at - spokenEnd);
    latencies.push_back(latency);
    state.SetIterationTime(latency / 1000.0);
    engine.Stop();
    if (!printed) {
      std::fprintf(stderr, "voice e2e: events of the first run:%s\n", describe(log).c_str());
      printed = true;
    }
  }
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  state.counters["lat_min_ms"] = latencies.front();
  state.counters["lat_max_ms"] = latencies.back();
  state.counters["start_ms"] = *std::max_element(starts.begin(), starts.end());
}
BENCHMARK(BM_UtteranceToClip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_IdleListening(benchmark::State& state) {
  const auto feeds = feedsFromEnv();
  if (!feeds)
    return fail(
        state,
        "TW_E2E_FEED, TW_E2E_SPEECH_END, TW_E2E_IDLE_FEED fehlen: bench/voice-e2e ausführen");
  useFeed(feeds->idle);
  for (auto _ : state) {
    auto q = std::make_shared<EventQueue>();
    Engine engine(q, 0, "");
    if (auto started = engine.Start(); !started)
      return fail(state, "Start: " + started.error().message);
    std::vector<Seen> log;
    if (!waitFor(*q, "status", "MIKROFON BEREIT", std::chrono::seconds(20), log))
      return fail(state, "kein MIKROFON BEREIT:" + describe(log));
    // The model loads after the device opens; measure once it listens.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const auto pid = recognizerPid();
    if (!pid) return fail(state, "whisper-stream läuft nicht:" + describe(log));
    const double c0 = processCpuSeconds(*pid), s0 = selfCpuSeconds();
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double c1 = processCpuSeconds(*pid), s1 = selfCpuSeconds();
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    state.SetIterationTime(wall);
    int heard = 0;
    while (auto e = q->PopFor(std::chrono::milliseconds(0)))
      if (e->Kind == "heard") ++heard;
    state.counters["recognizer_cpu_pct"] = 100.0 * (c1 - c0) / wall;
    state.counters["driver_cpu_pct"] = 100.0 * (s1 - s0) / wall;
    state.counters["heard_while_idle"] = heard;
    engine.Stop();
  }
}
BENCHMARK(BM_IdleListening)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return gFailed ? 1 : 0;
}
