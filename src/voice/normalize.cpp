// Text handling of recognizer output: the patterns, normalize and isClipCommand.
#include <glib.h>

#include <cstring>
#include <memory>

#include "core/utf8.h"
#include "voice/internal.h"
#include "voice/voice.h"

namespace tw::voice {
namespace {

struct RegexUnref {
  void operator()(GRegex* re) const { g_regex_unref(re); }
};
using RegexPtr = std::unique_ptr<GRegex, RegexUnref>;

RegexPtr compile(const char* pattern) {
  GError* err = nullptr;
  GRegex* re = g_regex_new(pattern, G_REGEX_OPTIMIZE, GRegexMatchFlags(0), &err);
  // The patterns are constants of this file; a failure is a programming error.
  g_assert_no_error(err);
  return RegexPtr(re);
}

// "White space" in the patterns is exactly space, tab, LF, CR and FF.
#define TW_WS "[ \\t\\n\\r\\f]"

struct Patterns {
  RegexPtr escape = compile("\\x1b\\[[0-9;]*[A-Za-z]");
  RegexPtr leadingTag = compile("^" TW_WS "*\\[[^]]+\\]" TW_WS "*");
  RegexPtr device = compile("(?i)Capture device #([0-9]+):" TW_WS "*'([^']+)'");
  RegexPtr marker =
      compile("^" TW_WS "*### Transcription [0-9]+ (?:START(?: \\|.*)?|END)" TW_WS "*$");
};

// Compiled once and kept for the life of the process: reader threads may still
// use them while the program ends, so they are deliberately never destroyed.
const Patterns& patterns() {
  static const Patterns* p = new Patterns();
  return *p;
}

struct MatchInfoFree {
  void operator()(GMatchInfo* m) const { g_match_info_free(m); }
};
using MatchPtr = std::unique_ptr<GMatchInfo, MatchInfoFree>;

bool isPunctuation(gunichar c) {
  switch (c) {
    case '.':
    case ',':
    case '!':
    case '?':
    case ':':
    case ';':
    case '"':
    case '\'':
    case '-':
    case '_':
    case '[':
    case ']':
    case '(':
    case ')':
      return true;
    default:
      return false;
  }
}

}  // namespace

void compilePatterns() {
  patterns();
}

std::string cutText(std::string_view valid, std::size_t maxChars) {
  if (valid.size() <= maxChars) return std::string(valid);  // a character is at least a byte
  const char* p = valid.data();
  const char* end = p + valid.size();
  // Keep room for the ellipsis within the limit.
  const std::size_t keep = maxChars > 0 ? maxChars - 1 : 0;
  const char* cut = nullptr;
  std::size_t n = 0;
  for (; p < end; p = g_utf8_next_char(p), ++n) {
    if (n == keep) cut = p;
  }
  if (n <= maxChars) return std::string(valid);
  return std::string(valid.data(), static_cast<std::size_t>(cut - valid.data())) + "\u2026";
}

std::string removeEscapes(std::string_view s) {
  if (std::memchr(s.data(), 0x1b, s.size()) == nullptr) return std::string(s);
  gchar* r =
      g_regex_replace_literal(patterns().escape.get(), s.data(), static_cast<gssize>(s.size()), 0,
                              "", GRegexMatchFlags(0), nullptr);
  if (r == nullptr) return std::string(s);
  std::string out(r);
  g_free(r);
  return out;
}

std::string_view removeLeadingTag(std::string_view s) {
  if (std::memchr(s.data(), '[', s.size()) == nullptr) return s;
  GMatchInfo* raw = nullptr;
  bool found =
      g_regex_match_full(patterns().leadingTag.get(), s.data(), static_cast<gssize>(s.size()), 0,
                         GRegexMatchFlags(0), &raw, nullptr);
  MatchPtr info(raw);
  int start = 0, end = 0;
  if (!found || !g_match_info_fetch_pos(info.get(), 0, &start, &end)) return s;
  return s.substr(static_cast<std::size_t>(end));
}

bool isTranscriptMarker(std::string_view s) {
  if (s.find("###") == std::string_view::npos) return false;
  return g_regex_match_full(patterns().marker.get(), s.data(), static_cast<gssize>(s.size()), 0,
                            GRegexMatchFlags(0), nullptr, nullptr);
}

std::optional<DeviceMatch> matchDevice(std::string_view line) {
  GMatchInfo* raw = nullptr;
  bool found =
      g_regex_match_full(patterns().device.get(), line.data(), static_cast<gssize>(line.size()), 0,
                         GRegexMatchFlags(0), &raw, nullptr);
  MatchPtr info(raw);
  if (!found) return std::nullopt;
  int is = 0, ie = 0, ns = 0, ne = 0;
  if (!g_match_info_fetch_pos(info.get(), 1, &is, &ie) ||
      !g_match_info_fetch_pos(info.get(), 2, &ns, &ne))
    return std::nullopt;
  return DeviceMatch{std::string(line.substr(is, ie - is)), std::string(line.substr(ns, ne - ns))};
}

std::string normalize(std::string_view input) {
  std::string valid = core::RepairUtf8(input, core::Nul::Replace);
  std::string s = removeEscapes(valid);
  std::string out;
  out.reserve(s.size());
  bool gap = false;  // a separator was seen since the last word character
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    unsigned char b = static_cast<unsigned char>(*p);
    gunichar c;
    if (b < 0x80) {
      c = (b >= 'A' && b <= 'Z') ? b + ('a' - 'A') : b;
      ++p;
    } else {
      c = g_unichar_tolower(g_utf8_get_char(p));
      p = g_utf8_next_char(p);
    }
    if (isPunctuation(c) || core::IsUnicodeSpace(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[6];
      out.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(c, buf)));
    }
  }
  return out;
}

bool isClipCommand(std::string_view line) {
  std::string text = normalize(removeLeadingTag(core::RepairUtf8(line, core::Nul::Replace)));
  return text == "clip erstellen" || text == "erstelle clip";
}

std::string transcriptText(std::string_view line) {
  std::string valid = core::RepairUtf8(line, core::Nul::Replace);
  // The recognizer frames each transcript with its own marker lines; they are
  // not speech and would otherwise replace what was heard on screen.
  if (isTranscriptMarker(removeEscapes(valid))) return {};
  return normalize(removeLeadingTag(valid));
}

}  // namespace tw::voice
