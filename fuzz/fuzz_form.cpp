// The form writer: any names and values encode to a body that a strict
// reader of application/x-www-form-urlencoded (only the characters the writer
// may emit, canonical escapes) parses back to exactly the same pairs.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/client.h"
#include "core/http.h"
#include "fuzz_support.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case hex is not what the writer emits
}

// Characters that must appear bare. strictUnescape uses the set both ways: it accepts these
// unescaped and refuses them as %XX.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Undoes queryEscape, refusing anything it would not have written.
std::optional<std::string> strictUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two digits must follow the '%': "%4" is refused, while "%2F" gives 2 * 16 + 15 = 47, a
      // slash.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      unsigned char b = static_cast<unsigned char>(hi * 16 + lo);
      // An escaped letter or space is not canonical.
      if (unreserved(b) || b == ' ') return std::nullopt;
      out += static_cast<char>(b);
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Returns the pairs in body order, or nothing at the first deviation.
std::optional<std::vector<std::pair<std::string, std::string>>> strictParse(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  // An empty form has an empty body. A single pair of empty name and empty value is "=" instead,
  // so the two stay distinct.
  if (body.empty()) return out;
  while (true) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    auto eq = pair.find('=');
    // Exactly one bare '=' per pair; one inside a name or value has to arrive as %3D. This also
    // refuses the empty pair that a stray '&' leaves.
    if (eq == std::string_view::npos || pair.find('=', eq + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    auto name = strictUnescape(pair.substr(0, eq));
    auto value = strictUnescape(pair.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    out.emplace_back(std::move(*name), std::move(*value));
    // Tested before the prefix is removed, since npos + 1 would wrap to 0 and the loop would never
    // end.
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  tw::core::FormValues form;
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 16);
  // Stops when the input runs out, so short inputs are not padded with empty pairs.
  for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    std::string name = in.ConsumeRandomLengthString(64);
    // A repeated name overwrites its earlier value.
    form[std::move(name)] = in.ConsumeRandomLengthString(512);
  }
  const std::string body = tw::core::formEncode(form);
  auto parsed = strictParse(body);
  if (!parsed) tw::fuzz::fail("form body is not strict form encoding", body);
  // Taken from the form after duplicates have merged and in its own iteration order, so the writer
  // must keep that order too.
  std::vector<std::pair<std::string, std::string>> expected(form.begin(), form.end());
  tw::fuzz::check(*parsed == expected, "form body parses back to the same pairs", body);

  // The leftover bytes test queryEscape alone, without the splitting into pairs.
  const std::string rest = in.ConsumeRemainingBytesAsString();
  auto one = strictUnescape(tw::core::queryEscape(rest));
  tw::fuzz::check(one && *one == rest, "queryEscape round trip", rest);
  return 0;
}
