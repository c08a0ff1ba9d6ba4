#include "core/format.h"

#include <cmath>
#include <cstdint>

#include "core/json_write.h"

namespace tw::core {

const std::set<std::string, std::less<>> hiddenKeys = {
    "token", "access_token", "refresh_token", "client_secret", "api_key", "csrf", "secret", "code",
};

std::string trimFloat(double d) {
  // Whole numbers that fit a signed 64-bit integer are written as integers;
  // the range test comes first because converting anything outside it is
  // undefined. 2^63 itself is outside, -2^63 inside.
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::trunc(d) == d) {
    return std::to_string(static_cast<std::int64_t>(d));
  }
  return shortestText(d);
}

}  // namespace tw::core
