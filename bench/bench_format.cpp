// Formatting and decoding figures on service-sized documents.
//
// BM_DecodeSectionReply times DecodeSectionReply on the largest section reply
// the client accepts (2,500 stream records: about 97,500 of the 100,000 JSON
// values a reply may hold, some 1.5 MiB) against a bare simdjson DOM parse of
// the same bytes, interleaved in the same run, and reports as counters:
//   time_ratio   decode time / simdjson parse time (medians of wall time);
//                cpu_ratio the same on thread CPU time, which shared cores
//                disturb less; the time to free the decoded records is
//                reported apart as free_ms
// and two memory ratios, both of growth over the same baseline: each
// operation runs once in a fresh forked child, which takes both of its
// figures from that one run, against the state it started in:
//   rss_ratio    peak resident memory added by a decode / by a simdjson parse
//                (VmHWM after clear_refs, minus VmRSS at the start): pages
//                actually touched
//   alloc_ratio  peak live heap added by a decode / by a simdjson parse
//                (bytes counted by this program's operator new/delete, peak
//                minus the live bytes at the start): capacity reserved,
//                touched or not, which for simdjson is mostly its tape sized
//                for the worst case
// heap_baseline_MiB is the live heap at the start of those runs (the document
// itself and the benchmark's own data), which neither figure includes.
// The goal is time_ratio <= 3 and rss_ratio, alloc_ratio <= 2.
//
// BM_RefuseOversizedReply decodes 8 MiB replies that hold more than a reply
// may ("actions":[{},{},...], 2.8 million empty actions; "data":[0,0,...])
// and reports the time to refuse them and the peak heap the decode added
// (refuse_heap_MiB), against the same figure for the simdjson parse alone.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/types.h"

// ---- Heap accounting: every C++ allocation of the program, simdjson's
// included, goes through these.
namespace {
std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

void* counted(void* p) {
  if (!p) return p;
  long long now = liveBytes += static_cast<long long>(malloc_usable_size(p));
  long long peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void uncounted(void* p) {
  if (!p) return;
  liveBytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
void* allocate(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return counted(p);
}
void* allocateAligned(std::size_t n, std::align_val_t a) {
  std::size_t align = static_cast<std::size_t>(a);
  void* p = std::aligned_alloc(align, (n + align - 1) / align * align);
  if (!p) throw std::bad_alloc();
  return counted(p);
}
}  // namespace

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return counted(std::malloc(n ? n : 1));
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return counted(std::malloc(n ? n : 1));
}
void* operator new(std::size_t n, std::align_val_t a) {
  return allocateAligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocateAligned(n, a);
}
void operator delete(void* p) noexcept {
  uncounted(p);
}
void operator delete[](void* p) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  uncounted(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  uncounted(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  uncounted(p);
}

namespace {

using tw::core::Value;

constexpr std::size_t kDocBytes = 8 * 1024 * 1024;
// 39 values each: with the rest of the reply, just under the 100,000 values
// a reply may hold.
constexpr int kStreamRecords = 2500;

// A dashboard section as the service sends it, grown to `records` stream
// records or just under `limit` bytes: stream records with nested objects,
// lists, German text, whole and fractional numbers, booleans and nulls, plus
// a few actions.
std::string sectionReply(std::size_t limit, int records) {
  const char* games[] = {"Just Chatting", "Minecraft", "Schach", "Retro-Spiele", "Musik"};
  const char* words[] = {"Abendstream", "mit",    "Zuschauern", "über",  "Spiele", "und",
                         "Plaudereien", "– Teil", "große",      "Runde", "Fragen", "Ärger"};
  std::string head =
      R"({"ok":true,"section":{"id":"overview","title":"Übersicht",)"
      R"("description":"Kanalstatus und letzte Streams","actions":[)"
      R"({"id":"clip","label":"Clip erstellen","kind":"desktop","op":"create_clip"},)"
      R"({"id":"title","label":"Titel ändern","kind":"post","endpoint":"/dashboard/title",)"
      R"("hidden":{"mode":"title","n":1234567},"fields":[{"name":"title","label":"Titel",)"
      R"("type":"text","value":"Abendstream","required":true}]}],)"
      R"("data":{"channel":{"display_name":"Nina","followers":48213,"partner":true,)"
      R"("csrf":"abc","bio":null},"streams":[)";
  const std::string tail = "]}}}";
  std::string out = head;
  unsigned seed = 12345;
  auto rnd = [&](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int i = 0; i < records; ++i) {
    std::string s = i ? "," : "";
    s += R"({"id":"s)" + std::to_string(100000 + i) + R"(","title":")";
    for (unsigned w = 0, n = 4 + rnd(6); w < n; ++w) {
      if (w) s += ' ';
      s += words[rnd(12)];
    }
    s += R"( #)" + std::to_string(i) + R"(","started_at":"2026-12-)" +
         std::to_string(10 + rnd(20)) + "T" + std::to_string(10 + rnd(12)) + R"(:00:00Z",)";
    s += R"("viewer_count":)" + std::to_string(rnd(5000)) + R"(,"avg_viewers":)" +
         std::to_string(rnd(4000)) + "." + std::to_string(rnd(100)) + R"(,"is_live":)" +
         (rnd(2) ? "true" : "false") + R"(,"ended_at":null,)";
    s += R"("game":{"id":")" + std::to_string(500000 + rnd(1000)) + R"(","name":")" +
         games[rnd(5)] + R"("},"tags":["deutsch","gaming",")" + words[rnd(12)] + R"("],)";
    s += R"("chat":{"messages":)" + std::to_string(rnd(90000)) + R"(,"emote_ratio":0.)" +
         std::to_string(rnd(1000)) + R"(,"top_chatters":[)";
    for (int c = 0; c < 3; ++c) {
      s += (c ? "," : "") + std::string(R"({"name":"zuschauer_)") + std::to_string(rnd(9999)) +
           R"(","count":)" + std::to_string(rnd(300)) + "}";
    }
    s += R"(]},"clips":[)";
    for (int c = 0; c < 2; ++c) {
      s += (c ? "," : "") + std::string(R"({"id":"clip_)") + std::to_string(rnd(1u << 30)) +
           R"(","views":)" + std::to_string(rnd(2000)) + R"(,"duration":)" +
           std::to_string(5 + rnd(55)) + ".5" + R"(,"url":"https://clips.example/c/)" +
           std::to_string(rnd(1u << 30)) + R"("})";
    }
    s += "]}";
    if (out.size() + s.size() + tail.size() > limit) break;
    out += s;
  }
  return out + tail;
}

const std::string& document() {
  static const std::string doc = sectionReply(kDocBytes, kStreamRecords);
  return doc;
}

struct Took {
  double wall;  // seconds on the monotonic clock
  double cpu;   // seconds of this thread's CPU time, user and system
};

double threadCPU() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

Took seconds(auto f) {
  auto t0 = std::chrono::steady_clock::now();
  double c0 = threadCPU();
  f();
  double c1 = threadCPU();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), c1 - c0};
}

// The same entry the decoder uses: bytes without guaranteed padding, which
// the parser copies into a padded buffer of its own.
bool simdjsonParse(const std::string& doc) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  bool ok = !parser.parse(doc.data(), doc.size(), true).get(root);
  benchmark::DoNotOptimize(root);
  return ok;
}

bool decode(const std::string& doc) {
  auto r = tw::core::DecodeSectionReply(doc);
  benchmark::DoNotOptimize(r);
  return r.has_value();
}

long long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  }
  return -1;
}

struct Growth {
  long long residentBytes = -1;  // peak VmHWM over VmRSS at the start
  long long heapBytes = -1;      // peak live heap over the live heap at the start
  long long heapBaseline = -1;   // live heap at the start
};

// What `op` adds to the process, measured in a forked child so that neither
// the heap nor the peak left by earlier runs can blur it, and with both
// figures from the same run against the same starting point.
template <class Op>
Growth memoryGrowth(Op op) {
  Growth g;
  int fds[2];
  if (pipe(fds) != 0) return g;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long long rssBefore = statusKiB("VmRSS:");
    const long long heapBefore = liveBytes.load();
    peakBytes.store(heapBefore);
    const bool ok = op();
    const long long heapPeak = peakBytes.load();
    const long long hwm = statusKiB("VmHWM:");
    Growth out;
    if (ok && rssBefore >= 0 && hwm >= 0) {
      out.residentBytes = (hwm - rssBefore) * 1024;
      out.heapBytes = heapPeak - heapBefore;
      out.heapBaseline = heapBefore;
    }
    if (write(fds[1], &out, sizeof out) != sizeof out) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  if (pid < 0 || read(fds[0], &g, sizeof g) != sizeof g) g = Growth{};
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return g;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_DecodeSectionReply(benchmark::State& state) {
  const std::string& doc = document();
  std::vector<double> decodeWall, decodeCPU, parseWall, parseCPU, freeWall;
  for (auto _ : state) {
    Took parse = seconds([&] { simdjsonParse(doc); });
    std::optional<tw::Result<tw::core::SectionReply>> reply;
    Took dec = seconds([&] { reply.emplace(tw::core::DecodeSectionReply(doc)); });
    if (!*reply) state.SkipWithError(reply->error().message.c_str());
    freeWall.push_back(seconds([&] { reply.reset(); }).wall);
    parseWall.push_back(parse.wall);
    parseCPU.push_back(parse.cpu);
    decodeWall.push_back(dec.wall);
    decodeCPU.push_back(dec.cpu);
    state.SetIterationTime(dec.wall);
  }
  const double d = median(decodeWall), p = median(parseWall);
  const double dc = median(decodeCPU), pc = median(parseCPU);
  const Growth parse = memoryGrowth([&] { return simdjsonParse(doc); });
  const Growth decoded = memoryGrowth([&] { return decode(doc); });
  if (parse.heapBytes <= 0 || decoded.heapBytes <= 0 || parse.residentBytes <= 0 ||
      decoded.residentBytes <= 0) {
    state.SkipWithError("memory growth could not be measured");
  }
  const double MiB = 1024.0 * 1024.0;
  state.counters["doc_MiB"] = doc.size() / MiB;
  state.counters["decode_ms"] = d * 1e3;
  state.counters["simdjson_ms"] = p * 1e3;
  state.counters["free_ms"] = median(freeWall) * 1e3;
  state.counters["time_ratio"] = d / p;
  state.counters["decode_cpu_ms"] = dc * 1e3;
  state.counters["simdjson_cpu_ms"] = pc * 1e3;
  state.counters["cpu_ratio"] = dc / pc;
  state.counters["rss_decode_MiB"] = decoded.residentBytes / MiB;
  state.counters["rss_simdjson_MiB"] = parse.residentBytes / MiB;
  state.counters["rss_ratio"] = double(decoded.residentBytes) / double(parse.residentBytes);
  state.counters["heap_decode_MiB"] = decoded.heapBytes / MiB;
  state.counters["heap_simdjson_MiB"] = parse.heapBytes / MiB;
  state.counters["alloc_ratio"] = double(decoded.heapBytes) / double(parse.heapBytes);
  state.counters["heap_baseline_MiB"] = decoded.heapBaseline / MiB;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeSectionReply)->Unit(benchmark::kMillisecond)->Iterations(21)->UseManualTime();

// prefix, `unit` joined by commas up to just under 8 MiB, suffix.
std::string oversized(const std::string& prefix, const std::string& unit,
                      const std::string& suffix) {
  std::string out = prefix + unit;
  while (out.size() + 1 + unit.size() + suffix.size() <= kDocBytes) (out += ',') += unit;
  return out + suffix;
}

void BM_RefuseOversizedReply(benchmark::State& state) {
  const std::string doc = state.range(0) == 0
                              ? oversized(R"({"ok":true,"section":{"actions":[)", "{}", "]}}")
                              : oversized(R"({"ok":true,"section":{"data":[)", "0", "]}}");
  std::vector<double> wall;
  for (auto _ : state) {
    Took t = seconds([&] { benchmark::DoNotOptimize(tw::core::DecodeSectionReply(doc)); });
    wall.push_back(t.wall);
    state.SetIterationTime(t.wall);
  }
  if (tw::core::DecodeSectionReply(doc)) state.SkipWithError("the reply was accepted");
  const Growth parse = memoryGrowth([&] { return simdjsonParse(doc); });
  const Growth refused = memoryGrowth([&] {
    benchmark::DoNotOptimize(tw::core::DecodeSectionReply(doc));
    return true;
  });
  const double MiB = 1024.0 * 1024.0;
  state.SetLabel(state.range(0) == 0 ? "actions [{},...]" : "data [0,...]");
  state.counters["doc_MiB"] = doc.size() / MiB;
  state.counters["refuse_ms"] = median(wall) * 1e3;
  state.counters["refuse_heap_MiB"] = refused.heapBytes / MiB;
  state.counters["heap_simdjson_MiB"] = parse.heapBytes / MiB;
  state.counters["refuse_rss_MiB"] = refused.residentBytes / MiB;
}
BENCHMARK(BM_RefuseOversizedReply)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(11)
    ->UseManualTime();

void BM_SimdjsonParse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) simdjsonParse(doc);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SimdjsonParse)->Unit(benchmark::kMillisecond);

void BM_FormatSectionData(benchmark::State& state) {
  auto reply = tw::core::DecodeSectionReply(document());
  if (!reply) {
    state.SkipWithError(reply.error().message.c_str());
    return;
  }
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = tw::core::FormatValue(reply->Section.Data, 0);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["text_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_FormatSectionData)->Unit(benchmark::kMicrosecond);

// A flat object is the one shape without a cap: every key gets its line.
void BM_FormatObject10000Keys(benchmark::State& state) {
  tw::core::Object o;
  for (int i = 0; i < 10000; ++i) {
    std::string key = "metric_" + std::to_string(i) + (i % 7 ? "" : "_gesamt");
    if (i % 3 == 0) {
      o.emplace_back(key, Value(i * 1.25));
    } else if (i % 3 == 1) {
      o.emplace_back(key, Value("Wert Nummer " + std::to_string(i) + " – läuft"));
    } else {
      o.emplace_back(key, Value(tw::core::Array{Value(i), Value(true), Value()}));
    }
  }
  Value v(std::move(o));
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = tw::core::FormatValue(v, 0);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["text_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_FormatObject10000Keys)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
