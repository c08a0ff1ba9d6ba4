// The service's free-form JSON values as the short German texts the window shows.
#include "core/format.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/json_write.h"
#include "core/utf8.h"

namespace tw::core {

const std::set<std::string, std::less<>> kHiddenKeys = {
    "token", "access_token", "refresh_token", "client_secret", "api_key", "csrf", "secret", "code",
};

namespace {

constexpr std::size_t kMaxText = 240;  // bytes of a shown string
constexpr std::size_t kCutText = 237;  // bytes kept of a longer one, before "…"
constexpr std::size_t kMaxItems = 12;  // array elements shown
constexpr int kMaxLevel = 3;           // deepest level that is expanded

constexpr std::string_view kEllipsis = "\u2026";

// A string as shown: broken bytes repaired, and cut on a character boundary
// when it is longer than kMaxText. Only the head of a long string is read:
// its first kMaxText + 1 bytes decide, and a character that the head cuts in
// two lies past kCutText, so the repaired head agrees with the whole string's
// repair up to the cut.
std::string shownText(std::string_view s) {
  std::string out = RepairUtf8(s.substr(0, kMaxText + 1), Nul::Keep);
  if (out.size() <= kMaxText) return out;
  std::size_t cut = kCutText;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out += kEllipsis;
  return out;
}

// Text with every line break turned into " · ", so a nested value stays on
// its parent's line.
void appendOneLine(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    out.append(text.substr(start, nl - start));
    out += " \u00B7 ";
  }
  out.append(text.substr(start));
}

// The character at p in well-formed UTF-8; ASCII, most of what is shown,
// without a call.
gunichar charAt(const char* p) {
  const auto b = static_cast<unsigned char>(*p);
  return b < 0x80 ? b : g_utf8_get_char(p);
}

// Removes leading and trailing Unicode white space. The text is well-formed
// UTF-8 here.
void trimSpace(std::string& s) {
  const char* begin = s.data();
  const char* end = begin + s.size();
  while (begin < end && IsUnicodeSpace(charAt(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* last = g_utf8_prev_char(end);
    if (!IsUnicodeSpace(charAt(last))) break;
    end = last;
  }
  s.erase(static_cast<std::size_t>(end - s.data()));
  s.erase(0, static_cast<std::size_t>(begin - s.data()));
}

bool isHiddenKey(std::string_view key) {
  // No character lower-cases to more than one, and the longest hidden name
  // has 13 characters of at most 4 bytes each. A broken key names none of
  // the hidden ones.
  if (key.size() > 13 * 4 || !isUtf8(key)) return false;
  std::string lower;
  for (const char* p = key.data(); p < key.data() + key.size(); p = g_utf8_next_char(p)) {
    appendUtf8(lower, g_unichar_tolower(charAt(p)));
  }
  return kHiddenKeys.contains(lower);
}

// The text of a value that needs no walk over children, or nothing for a
// non-empty array or object at an expanded level.
std::optional<std::string> leafText(const Value& v, int level) {
  if (level > kMaxLevel) return std::string(kEllipsis);
  switch (v.kind()) {
    case Value::Kind::Null:
      return std::string("\u2014");
    case Value::Kind::Bool:
      return std::string(v.asBool() ? "Aktiv" : "Aus");
    case Value::Kind::Number:
      return trimFloat(v.asNumber());
    case Value::Kind::String:
      return shownText(v.asString());
    case Value::Kind::Array:
      if (v.asArray().empty()) return std::string("Keine Eintr\u00E4ge");
      return std::nullopt;
    case Value::Kind::Object:
      if (v.asObject().empty()) return std::string();
      return std::nullopt;
  }
  return compactJSON(v);
}

// An array or object being formatted: its shown children and the text so far.
struct Frame {
  const Value* v;
  int level;
  std::size_t next = 0;
  std::vector<const Object::value_type*> members;  // shown members of an object
  std::string text;

  explicit Frame(const Value* value, int lvl) : v(value), level(lvl) {
    if (v->isObject()) {
      for (const auto* m : orderedMembers(v->asObject())) {
        if (!isHiddenKey(m->first)) members.push_back(m);
      }
    }
  }
  std::size_t count() const {
    return v->isArray() ? std::min(v->asArray().size(), kMaxItems) : members.size();
  }
  const Value& child(std::size_t i) const {
    return v->isArray() ? v->asArray()[i] : members[i]->second;
  }
  // Adds the line of child `i` from its text.
  void add(std::size_t i, std::string_view childText) {
    if (v->isArray()) {
      text += "\u2022 ";
      appendOneLine(text, childText);
      text += '\n';
    } else if (!childText.empty()) {
      text += humanKey(members[i]->first);
      text += ": ";
      appendOneLine(text, childText);
      text += '\n';
    }
  }
  std::string finish() {
    if (v->isArray() && v->asArray().size() > kMaxItems) {
      text += "\u2026 +" + std::to_string(v->asArray().size() - kMaxItems) + " weitere";
    }
    trimSpace(text);
    return std::move(text);
  }
};

}  // namespace

// The walk keeps its own stack: with the level starting at 0 it never goes
// deeper than four frames, but a caller's negative level must not be able to
// turn a deep value into deep recursion.
std::string FormatValue(const Value& v, int level) {
  if (auto leaf = leafText(v, level)) return std::move(*leaf);
  std::vector<Frame> stack;
  stack.emplace_back(&v, level);
  while (true) {
    Frame& f = stack.back();
    if (f.next < f.count()) {
      const std::size_t i = f.next++;
      const Value& child = f.child(i);
      if (auto leaf = leafText(child, f.level + 1)) {
        f.add(i, *leaf);
      } else {
        stack.emplace_back(&child, f.level + 1);  // f is not used after this
      }
      continue;
    }
    std::string done = f.finish();
    stack.pop_back();
    if (stack.empty()) return done;
    Frame& parent = stack.back();
    parent.add(parent.next - 1, done);
  }
}

std::string humanKey(std::string_view key) {
  const std::string valid = RepairUtf8(key, Nul::Keep);
  std::string out;
  bool inWord = false;
  for (const char* p = valid.data(); p < valid.data() + valid.size(); p = g_utf8_next_char(p)) {
    gunichar cp = charAt(p);
    if (cp == '_' || IsUnicodeSpace(cp)) {
      inWord = false;
      continue;
    }
    if (!inWord) {
      if (!out.empty()) out += ' ';
      cp = g_unichar_toupper(cp);
      inWord = true;
    }
    appendUtf8(out, cp);
  }
  return out;
}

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
