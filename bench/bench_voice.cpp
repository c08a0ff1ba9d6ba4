// Voice engine figures: the latency from the stand-in recognizer printing a
// transcript line to the "clip" event leaving the queue, and normalize per line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "voice/internal.h"
#include "voice/voice.h"

namespace {

using namespace std::chrono;

// The stand-in appends its stamp after writing the record, so the consumer may
// see the event first: wait for stamp number `n` (1-based).
int64_t stamp(const std::string& path, std::size_t n) {
  // Reads the whole file again on each pass, so a file that doesn't exist yet simply counts as
  // zero lines. It has no time limit: a stamp that never arrives keeps it looping.
  for (;;) {
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line))
      if (!line.empty()) lines.push_back(line);
    if (lines.size() >= n) return std::stoll(lines[n - 1]);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void BM_TranscriptLineToClipEvent(benchmark::State& state) {
  gchar* tmp = g_dir_make_tmp("tw-bench-voice-XXXXXX", nullptr);
  const std::string dir = tmp;
  g_free(tmp);
  const std::string fifo = dir + "/say", stamps = dir + "/stamps", model = dir + "/ggml-tiny.bin";
  std::ofstream(model) << "model";
  ::mkfifo(fifo.c_str(), 0600);
  ::setenv("TIDEWHISTLE_WHISPER_STREAM", TW_SOURCE_DIR "/tests/support/fake-whisper-stream", 1);
  ::setenv("TIDEWHISTLE_WHISPER_MODEL", model.c_str(), 1);
  ::setenv("TW_FAKE_WHISPER_FIFO", fifo.c_str(), 1);
  ::setenv("TW_FAKE_WHISPER_STAMPS", stamps.c_str(), 1);

  // Every clip command must pass the debounce: each reading is 13 s later.
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  tw::voice::Engine::Options opts;
  // fetch_add returns the old count, so successive readings are 0 s, 13 s, 26 s. The lambda shares
  // ownership of the counter.
  opts.now = [ticks] { return steady_clock::time_point(seconds(13 * ticks->fetch_add(1))); };
  auto q = std::make_shared<tw::voice::EventQueue>();
  tw::voice::Engine engine(q, 0, "VirtMic", opts);
  if (!engine.Start()) {
    state.SkipWithError("engine did not start");
    return;
  }
  // Opening a fifo for writing blocks until a reader has it open, so this must come after the
  // engine has started.
  int w = ::open(fifo.c_str(), O_WRONLY);
  std::vector<double> micros;
  for (auto _ : state) {
    const char cmd[] = "say Clip erstellen.\n";
    // Leaves out the terminating NUL: 20 of the array's 21 bytes are sent.
    if (::write(w, cmd, sizeof cmd - 1) < 0) break;
    // Events of other kinds are dropped until the clip arrives.
    for (;;) {
      auto e = q->Pop();
      if (e.Kind == "clip") break;
    }
    // Read before stamp() is called, so its 200 µs polling doesn't enter the latency. The
    // subtraction holds only if the stamps are nanoseconds on this same steady clock.
    int64_t popped = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    // Samples so far plus one is this iteration's stamp number, which relies on exactly one stamp
    // per line sent.
    double us = static_cast<double>(popped - stamp(stamps, micros.size() + 1)) / 1000.0;
    micros.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  ::close(w);
  engine.Stop();
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    // Takes the sample at the rounded-down index of the sorted list: with 300 samples, p50 is
    // index 149 and p99 is index 296.
    auto at = [&](double p) { return micros[static_cast<size_t>(p * (micros.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = micros.back();
  }
  // With an error code, a failed cleanup doesn't throw.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_TranscriptLineToClipEvent)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

// The string is built outside the loop, so only normalize is timed; throughput counts input bytes.
void BM_Normalize(benchmark::State& state, const char* line) {
  std::string text(line);
  for (auto _ : state) benchmark::DoNotOptimize(tw::voice::normalize(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_Normalize, transcript, "[00:00:00.000 --> 00:00:01.000]   Clip erstellen.");
BENCHMARK_CAPTURE(BM_Normalize, umlauts_escapes,
                  "\x1b[2K\r\x1b[1mÄRGER über die Straße, ÖFFNE das Fenster!\x1b[0m");
BENCHMARK_CAPTURE(BM_Normalize, diagnostic,
                  "init: couldn't open an audio device for capture: ALSA: Couldn't open audio "
                  "device: No such file or directory!");

void BM_IsClipCommand(benchmark::State& state) {
  std::string line = "[00:00:00.000 --> 00:00:01.000]   Clip erstellen.";
  for (auto _ : state) benchmark::DoNotOptimize(tw::voice::isClipCommand(line));
}
BENCHMARK(BM_IsClipCommand);

}  // namespace

BENCHMARK_MAIN();
