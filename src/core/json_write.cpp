// The compact JSON writer and the text form of hidden values. Both walk the
// tree with a heap stack instead of recursion, so a value nested thousands of
// levels deep is written like any other.
#include "core/json_write.h"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "core/value.h"

namespace tw::core {
namespace {

// Shortest round-trip digits of |d| (finite, non-zero) and the decimal
// exponent of the first digit.
void shortestDigits(double d, std::string& digits, int& exponent) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view text(buf, res.ptr - buf);
  auto e = text.find('e');
  digits.clear();
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
}

// Digits written plainly for a first-digit exponent of `exponent`.
void appendPlain(std::string& out, const std::string& digits, int exponent) {
  const int n = static_cast<int>(digits.size());
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  }
}

void appendMantissa(std::string& out, const std::string& digits) {
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
}

// Walks a value depth first without recursion and tells `out` what it sees:
// scalar(v), open(v) / close(v) around arrays and objects, and before each
// child separator(first) plus, in objects, key(k).
template <class Out>
void walk(const Value& root, Out& out) {
  struct Frame {
    const Value* v;
    std::size_t next = 0;
    std::vector<const Object::value_type*> members;  // objects only
  };
  std::vector<Frame> stack;
  auto enter = [&](const Value& v) {
    if (v.isArray()) {
      out.open(v);
      stack.push_back(Frame{&v, 0, {}});
    } else if (v.isObject()) {
      out.open(v);
      stack.push_back(Frame{&v, 0, orderedMembers(v.asObject())});
    } else {
      out.scalar(v);
    }
  };
  enter(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Value* v = f.v;
    const std::size_t i = f.next++;
    if (v->isArray()) {
      if (i == v->asArray().size()) {
        out.close(*v);
        stack.pop_back();
        continue;
      }
      out.separator(i == 0);
      enter(v->asArray()[i]);  // may grow the stack; f is not used after this
    } else {
      if (i == f.members.size()) {
        out.close(*v);
        stack.pop_back();
        continue;
      }
      const auto* member = f.members[i];
      out.separator(i == 0);
      out.key(member->first);
      enter(member->second);
    }
  }
}

struct CompactWriter {
  std::string text;
  void scalar(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null:
        text += "null";
        break;
      case Value::Kind::Bool:
        text += v.asBool() ? "true" : "false";
        break;
      case Value::Kind::Number:
        text += ecmaNumberText(v.asNumber());
        break;
      case Value::Kind::String:
        AppendJSONString(text, v.asString());
        break;
      default:
        break;
    }
  }
  void open(const Value& v) { text += v.isArray() ? '[' : '{'; }
  void close(const Value& v) { text += v.isArray() ? ']' : '}'; }
  void separator(bool first) {
    if (!first) text += ',';
  }
  void key(const std::string& k) {
    AppendJSONString(text, k);
    text += ':';
  }
};

struct HiddenWriter {
  std::string text;
  void scalar(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null:
        text += "<nil>";
        break;
      case Value::Kind::Bool:
        text += v.asBool() ? "true" : "false";
        break;
      case Value::Kind::Number:
        text += shortestText(v.asNumber());
        break;
      case Value::Kind::String:
        text += v.asString();
        break;
      default:
        break;
    }
  }
  void open(const Value& v) { text += v.isArray() ? "[" : "map["; }
  void close(const Value&) { text += ']'; }
  void separator(bool first) {
    if (!first) text += ' ';
  }
  void key(const std::string& k) {
    text += k;
    text += ':';
  }
};

}  // namespace

namespace {

// One byte below 0x80, escaped as a JSON string needs it.
void appendJSONAscii(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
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
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '<':
      out += "\\u003c";
      break;
    case '>':
      out += "\\u003e";
      break;
    case '&':
      out += "\\u0026";
      break;
    default:
      if (c < 0x20) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
  }
}

// Well-formed UTF-8 as a JSON string's content.
void appendJSONValid(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendJSONAscii(out, c);
    } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end a line in JavaScript.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  const gchar* p = s.data();
  gsize left = s.size();
  const gchar* stop = nullptr;
  // GLib stops at a NUL byte as at a broken one: the one is escaped, the
  // other written as \ufffd.
  while (!g_utf8_validate_len(p, left, &stop)) {
    appendJSONValid(out, std::string_view(p, static_cast<std::size_t>(stop - p)));
    if (*stop == '\0') {
      appendJSONAscii(out, 0);
    } else {
      out += "\\ufffd";
    }
    left -= static_cast<gsize>(stop - p) + 1;
    p = stop + 1;
  }
  appendJSONValid(out, std::string_view(p, left));
  out += '"';
}

std::string shortestText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(d)) out += '-';
  if (d == 0) return out + "0";
  std::string digits;
  int exponent;
  shortestDigits(d, digits, exponent);
  if (exponent >= -4 && exponent <= 5) {
    appendPlain(out, digits, exponent);
    return out;
  }
  appendMantissa(out, digits);
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  const int mag = std::abs(exponent);
  if (mag < 10) out += '0';
  out += std::to_string(mag);
  return out;
}

std::string ecmaNumberText(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return "0";
  std::string out;
  if (d < 0) out += '-';
  std::string digits;
  int exponent;
  shortestDigits(d, digits, exponent);
  // ECMAScript's n is the position of the decimal point: exponent + 1.
  const int n = exponent + 1;
  if (n > -6 && n <= 21) {
    appendPlain(out, digits, exponent);
    return out;
  }
  appendMantissa(out, digits);
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  out += std::to_string(std::abs(exponent));
  return out;
}

std::vector<const Object::value_type*> orderedMembers(const Object& o) {
  std::vector<const Object::value_type*> members;
  members.reserve(o.size());
  bool sorted = true;
  for (std::size_t i = 0; i < o.size(); ++i) {
    if (i > 0 && !(o[i - 1].first < o[i].first)) sorted = false;
    members.push_back(&o[i]);
  }
  if (sorted) return members;
  std::stable_sort(members.begin(), members.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::vector<const Object::value_type*> unique;
  unique.reserve(members.size());
  for (const auto* m : members) {
    if (!unique.empty() && unique.back()->first == m->first) {
      unique.back() = m;
    } else {
      unique.push_back(m);
    }
  }
  return unique;
}

std::string compactJSON(const Value& v) {
  CompactWriter w;
  walk(v, w);
  return std::move(w.text);
}

std::string hiddenText(const Value& v) {
  HiddenWriter w;
  walk(v, w);
  return std::move(w.text);
}

}  // namespace tw::core
