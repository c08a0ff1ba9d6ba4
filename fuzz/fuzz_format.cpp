// FormatValue and its helpers: any JSON value at any level formats without a
// crash into well-formed UTF-8; humanKey gives well-formed, trimmed words;
// trimFloat's text reads back as the same number.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/format.h"
#include "core/types.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the level (callers pass 0; negative must be safe too).
  const int level = static_cast<int>(data[0] % 9) - 4;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  if (auto v = tw::core::ParseJSON(in)) {
    std::string shown = tw::core::FormatValue(*v, level);
    tw::fuzz::check(tw::fuzz::validUtf8Text(shown), "FormatValue gives UTF-8", shown);
  }

  std::string key = tw::core::humanKey(in);
  tw::fuzz::check(tw::fuzz::validUtf8Text(key), "humanKey gives UTF-8", key);
  tw::fuzz::check(key.empty() || (key.front() != ' ' && key.back() != ' '),
                  "humanKey has no outer space", key);
  tw::fuzz::check(key.find("  ") == std::string::npos, "humanKey has single spaces", key);

  if (in.size() >= sizeof(double)) {
    double d;
    std::memcpy(&d, in.data(), sizeof d);
    std::string text = tw::core::trimFloat(d);
    if (std::isnan(d)) {
      tw::fuzz::check(text == "NaN", "NaN text", text);
    } else if (std::isinf(d)) {
      tw::fuzz::check(text == (d > 0 ? "+Inf" : "-Inf"), "infinity text", text);
    } else {
      char* end = nullptr;
      double back = std::strtod(text.c_str(), &end);
      tw::fuzz::check(end && *end == '\0' && back == d, "trimFloat reads back", text);
    }
  }
  return 0;
}
