// Replies as big as the client accepts (8 MiB) whose records would cost far
// more than their text: each is refused with a message naming the list, and
// the heap stays within what parsing the text takes anyway.
//
// This binary counts every C++ allocation: the peak of live bytes during a
// decode is what the test reads. Past kHardCap an allocation throws, so a
// decoder that tries to take a gigabyte fails the test instead of the machine.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "core/types.h"

namespace {

std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};
std::atomic<long long> hardCap{1LL << 62};

void* counted(void* p) {
  if (!p) return p;
  const long long now = liveBytes += static_cast<long long>(malloc_usable_size(p));
  long long peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

bool withinCap(std::size_t n) {
  return static_cast<long long>(n) <= hardCap.load() - liveBytes.load();
}

void* allocate(std::size_t n) {
  if (!withinCap(n)) throw std::bad_alloc();
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return counted(p);
}

void* allocateNoThrow(std::size_t n) noexcept {
  return withinCap(n) ? counted(std::malloc(n ? n : 1)) : nullptr;
}

void* allocateAligned(std::size_t n, std::align_val_t a) {
  if (!withinCap(n)) throw std::bad_alloc();
  const std::size_t align = static_cast<std::size_t>(a);
  void* p = std::aligned_alloc(align, (n + align - 1) / align * align);
  if (!p) throw std::bad_alloc();
  return counted(p);
}

void release(void* p) noexcept {
  if (!p) return;
  liveBytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

// Every form, so that none falls through to the sanitizer's own allocator.
void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocateNoThrow(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocateNoThrow(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return allocateAligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocateAligned(n, a);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}

namespace tw::core {
namespace {

constexpr std::size_t kReplyBytes = 8u << 20;  // the client keeps no more of a reply
constexpr long long MiB = 1LL << 20;

// prefix, then `unit` joined by commas as often as fits, then suffix: a reply
// of just under 8 MiB.
std::string bigReply(const std::string& prefix, const std::string& unit,
                     const std::string& suffix) {
  std::string out = prefix + unit;
  while (out.size() + 1 + unit.size() + suffix.size() <= kReplyBytes) (out += ',') += unit;
  return out + suffix;
}

// `inner` repeated n times inside brackets: "[inner,inner,...]".
std::string listOf(const std::string& inner, int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) (out += i ? "," : "") += inner;
  return out + "]";
}

struct Growth {
  long long peak = 0;
  std::string error;  // empty when the decode succeeded
};

Growth measure(const std::function<std::string()>& decode) {
  const long long before = liveBytes.load();
  peakBytes.store(before);
  hardCap.store(before + 1024 * MiB);
  Growth g;
  g.error = decode();
  hardCap.store(1LL << 62);
  g.peak = peakBytes.load() - before;
  return g;
}

template <class F>
std::function<std::string()> errorOf(const std::string& json, F decoder) {
  return [&json, decoder] {
    auto r = decoder(json);
    return r ? std::string() : r.error().message;
  };
}

TEST(ReplyMemory, OversizedRepliesAreRefusedWithinTheParsersOwnMemory) {
  // What parsing alone costs: an 8 MiB reply that is one long text. The
  // parser's buffers are sized by the text, whatever it holds.
  const std::string oneText =
      R"({"ok":true,"error":")" + std::string(kReplyBytes - 40, 'x') + "\"}";
  const Growth parse = measure(errorOf(oneText, decodeExecuteReply));
  ASSERT_EQ(parse.error, "");

  const std::string section = R"({"ok":true,"section":{)";
  struct Case {
    const char* name;
    std::string json;
    std::function<Result<int>(const std::string&)> decode;
    std::string message;
  };
  auto sectionReply = [](const std::string& json) -> Result<int> {
    auto r = DecodeSectionReply(json);
    if (!r) return std::unexpected(r.error());
    return 0;
  };
  auto manifest = [](const std::string& json) -> Result<int> {
    auto r = decodeManifest(json);
    if (!r) return std::unexpected(r.error());
    return 0;
  };
  auto flash = [](const std::string& json) -> Result<int> {
    auto r = decodeFlashReply(json);
    if (!r) return std::unexpected(r.error());
    return 0;
  };
  const Case cases[] = {
      {"empty actions", bigReply(section + R"("actions":[)", "{}", "]}}"), sectionReply,
       R"(Ungültige Antwort: "section.actions" hat mehr als 10.000 Einträge)"},
      {"numbers for actions", bigReply(section + R"("actions":[)", "1", "]}}"), sectionReply,
       R"(Ungültige Antwort: "section.actions" hat mehr als 10.000 Einträge)"},
      {"fields across actions",
       bigReply(section + R"("actions":[)", R"({"fields":)" + listOf("{}", 9000) + "}", "]}}"),
       sectionReply,
       R"(Ungültige Antwort: zu viele Einträge (mehr als 100.000), zuletzt in "section.actions[11].fields")"},
      {"options across fields",
       bigReply(section + R"("actions":[{"fields":[)",
                R"({"options":)" + listOf("null", 9000) + "}", "]}]}}"),
       sectionReply, "zuletzt in \"section.actions[0].fields[11].options\""},
      {"flat data list", bigReply(section + R"("data":[)", "0", "]}}"), sectionReply,
       R"(Ungültige Antwort: zu viele Werte (mehr als 100.000) in "section.data")"},
      {"flat data object", bigReply(section + R"("data":{)", R"("k":0)", "}}}"), sectionReply,
       R"(zu viele Werte (mehr als 100.000) in "section.data")"},
      {"nested data lists", bigReply(section + R"("data":[)", listOf("0", 9000), "]}}"),
       sectionReply, R"(zu viele Werte (mehr als 100.000) in "section.data")"},
      {"hidden values across actions",
       bigReply(section + R"("actions":[)", R"({"hidden":{"h":)" + listOf("0", 9000) + "}}", "]}}"),
       sectionReply, R"(zu viele Werte (mehr als 100.000) in "section.actions[11].hidden")"},
      {"manifest sections", bigReply(R"({"ok":true,"sections":[)", "{}", "]}"), manifest,
       R"(Ungültige Antwort: "sections" hat mehr als 10.000 Einträge)"},
      {"channel entries", bigReply(R"({"ok":true,"channel":{)", R"("a":"")", "}}"), manifest,
       R"(Ungültige Antwort: "channel" hat mehr als 10.000 Einträge)"},
      {"flash entries", bigReply(R"({"ok":true,"flash":{)", R"("m":null)", "}}"), flash,
       R"(Ungültige Antwort: "flash" hat mehr als 10.000 Einträge)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.json.size(), kReplyBytes);
    ASSERT_GT(c.json.size(), kReplyBytes - 100'000);
    Growth g;
    ASSERT_NO_THROW(g = measure(errorOf(c.json, c.decode)));
    EXPECT_NE(g.error.find(c.message), std::string::npos) << g.error;
    // Refusing costs what parsing did plus at most what a reply may hold
    // (100,000 records of up to some 330 bytes, with a list's room to grow);
    // before the limits these took 0.2 to 1 GiB and more.
    EXPECT_LE(g.peak, parse.peak + 64 * MiB)
        << "decode peak " << g.peak / MiB << " MiB, parse alone " << parse.peak / MiB << " MiB";
    std::printf("[ memory   ] %s: peak heap %lld MiB (parsing alone %lld MiB)\n", c.name,
                g.peak / MiB, parse.peak / MiB);
  }
}

}  // namespace
}  // namespace tw::core
