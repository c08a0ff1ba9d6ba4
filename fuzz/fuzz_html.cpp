// The reader of error pages, as a failed reply's body reaches it: any body,
// up to megabytes, read with a time limit per input (scripts/fuzz gives this
// target inputs of up to 1 MiB, 10 s each), so that work growing faster than
// the page is a finding. A page's text is no longer than the part
// read, has its white space collapsed, and the message never carries the
// token.
//
// Large inputs seldom reach new code, so libFuzzer makes few of them; yet the
// pages that cost most are a short pattern repeated. Each input is therefore
// also read as a page of 1 MiB: its first two bytes give the lengths of a
// head and of a part that is repeated after it, the rest follows. A head
// "<title>" and a part "&" make the page of a million "&" that once took 20 s.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/client.h"
#include "core/html_text.h"
#include "fuzz_support.h"

namespace {

constexpr std::string_view kSecret = "SECRET-tok";
constexpr std::size_t kRepeatedPage = 1u << 20;

// The input as a page of kRepeatedPage bytes (see above); empty when it has
// no part to repeat.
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
  std::string page(head);
  page.reserve(head.size() + kRepeatedPage + tail.size());
  page.append(part);
  // Doubled rather than appended part by part: a one-byte part would cost
  // a million appends per input.
  const std::size_t start = head.size();
  while (page.size() - start < kRepeatedPage) {
    page.append(page, start, std::min(page.size() - start, kRepeatedPage - (page.size() - start)));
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
