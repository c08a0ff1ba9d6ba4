// The reader of error pages, as a failed reply's body reaches it: any body,
// up to megabytes, read with a time limit per input (scripts/fuzz gives this
// target inputs of up to 1 MiB, 10 s each), so that work growing faster than
// the page is a finding. A page's text is no longer than the part
// read, has its white space collapsed, and the message never carries the
// token.
//
// Large inputs seldom reach new code, so libFuzzer makes few of them; yet the
// pages that cost most are a short pattern repeated. Each input is therefore
// also read as a page with a part repeated: its first two bytes give the
// lengths of a head and of a part that is repeated after it, the rest follows.
// A head "<title>" and a part "&" make the page of a million "&" that once
// took 20 s.
//
// One input in 64 (by a hash of its bytes, so a saved input is read again
// as it was) makes a page of 1 MiB, long enough that work growing faster than
// the page takes longer than the time limit; every other input a page of
// 4 KiB. A 1 MiB page costs some 10 ms here (fresh memory for it and each
// copy, and the reader's first 16 KiB of it under the coverage and
// comparison tracing): built for every input, it held the target to a few
// dozen runs a second.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/client.h"
#include "core/html_text.h"
#include "fuzz_support.h"

namespace {

constexpr std::string_view kSecret = "SECRET-tok";
constexpr std::size_t kLargePage = 1u << 20;
constexpr std::size_t kSmallPage = 4u << 10;
constexpr std::uint32_t kLargeShare = 64;  // one input in this many

// FNV-1a (fuzz/make-seeds.py computes it too).
std::uint32_t hashOf(std::string_view in) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : in) h = (h ^ c) * 16777619u;
  return h;
}

// The input as a page with a part repeated (see above); empty when it has no
// part to repeat.
std::string repeatedPage(std::string_view in) {
  if (in.size() < 3) return {};
  std::string_view rest = in.substr(2);
  const std::size_t headSize = static_cast<unsigned char>(in[0]) % (rest.size() + 1);
  const std::string_view head = rest.substr(0, headSize);
  rest.remove_prefix(headSize);
  const std::size_t partSize = static_cast<unsigned char>(in[1]) % (rest.size() + 1);
  if (partSize == 0) return {};
  const std::string_view part = rest.substr(0, partSize);
  const std::string_view tail = rest.substr(partSize);
  const std::size_t repeated = hashOf(in) % kLargeShare == 0 ? kLargePage : kSmallPage;
  std::string page(head);
  page.reserve(head.size() + repeated + tail.size());
  page.append(part);
  // Doubled rather than appended part by part: a one-byte part would cost
  // a million appends per input.
  const std::size_t start = head.size();
  while (page.size() - start < repeated) {
    page.append(page, start, std::min(page.size() - start, repeated - (page.size() - start)));
  }
  page.append(tail);
  return page;
}

void readPage(std::string_view in) {
  if (auto page = tw::core::htmlPageText(in)) {
    tw::fuzz::check(page->size() <= tw::core::kHtmlReadBytes, "page text within what is read",
                    *page);
    tw::fuzz::check(page->find("  ") == std::string::npos, "page text has single spaces", *page);
    tw::fuzz::check(page->find_first_of("\t\n\r\v\f") == std::string::npos,
                    "page text has no line breaks or tabs", *page);
    tw::fuzz::check(page->empty() || (page->front() != ' ' && page->back() != ' '),
                    "page text has no outer space", *page);
  }

  const std::string message = tw::core::publicAPIError(in, kSecret);
  tw::fuzz::check(message.find(kSecret) == std::string::npos, "message without the token", message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  readPage(in);
  if (const std::string page = repeatedPage(in); !page.empty()) readPage(page);
  return 0;
}
