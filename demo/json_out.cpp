#include "json_out.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "core/json_write.h"

namespace tw::demo {
namespace {

// Submitted values are echoed back in messages; the program's own writer
// turns bytes that are not UTF-8 into U+FFFD, so the reply stays valid JSON.
void writeString(std::string& out, const std::string& s) {
  tw::core::AppendJSONString(out, s);
}

void writeNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no infinities; the data file cannot hold one anyway
    return;
  }
  char buf[40];
  // Whole numbers within the exactly representable range read better without
  // an exponent (1234567 rather than 1.234567e+06).
  if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(d));
    out.append(buf, end);
    return;
  }
  // Larger whole numbers in exponent form: a reader that holds integers in
  // 64 bits rejects 18446744073709551616 but takes 1.8446744073709552e+19.
  auto [end, ec] = d == std::trunc(d)
                       ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific)
                       : std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, end);
}

void write(std::string& out, const tw::core::Value& v) {
  using Kind = tw::core::Value::Kind;
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      break;
    case Kind::Bool:
      out += v.asBool() ? "true" : "false";
      break;
    case Kind::Number:
      writeNumber(out, v.asNumber());
      break;
    case Kind::String:
      writeString(out, v.asString());
      break;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.asArray()) {
        if (!first) out += ',';
        first = false;
        write(out, e);
      }
      out += ']';
      break;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.asObject()) {
        if (!first) out += ',';
        first = false;
        writeString(out, k);
        out += ':';
        write(out, e);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string WriteJSON(const tw::core::Value& v) {
  std::string out;
  write(out, v);
  return out;
}

}  // namespace tw::demo
