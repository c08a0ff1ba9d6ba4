#include "json_out.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tw::demo {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 if there is none.
std::size_t utf8Length(const std::string& s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t n = c < 0x80           ? 1
                  : (c >> 5) == 0x6  ? 2
                  : (c >> 4) == 0xE  ? 3
                  : (c >> 3) == 0x1E ? 4
                                     : 0;
  if (n == 0 || i + n > s.size()) return 0;
  std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Submitted values are echoed back in messages; bytes that are not UTF-8
// become U+FFFD so the reply stays valid JSON for any reader.
void writeString(std::string& out, const std::string& s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\ufffd";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i++]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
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
