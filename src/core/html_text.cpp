// The readable text of an HTML error page: its title, else its text without
// tags, scripts and style sheets, references decoded and space collapsed.
#include "core/html_text.h"

#include <cstdlib>
#include <utility>

#include "core/utf8.h"

namespace tw::core {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The longest reference read, "&" and ";" included ("&#x10FFFF;").
constexpr std::size_t kMaxReference = 11;

// The character references an error page is likely to use; anything else
// stays as written.
std::string decodeEntities(std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The ";" is looked for only as far as a reference can reach: a search
    // to the end of the text at every "&" makes a page of "&" quadratic.
    std::size_t semi = std::string_view::npos;
    if (s[i] == '&') {
      semi = s.substr(i, kMaxReference).find(';');
      if (semi != std::string_view::npos) semi += i;
    }
    if (semi == std::string_view::npos) {
      out += s[i];
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    bool done = false;
    if (name.size() > 1 && name[0] == '#') {
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string digits(name.substr(hex ? 2 : 1));
      char* end = nullptr;
      unsigned long cp = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      if (!digits.empty() && *end == '\0' && cp > 0 && cp <= 0x10FFFF &&
          !(cp >= 0xD800 && cp <= 0xDFFF)) {
        appendUtf8(out, static_cast<char32_t>(cp));
        done = true;
      }
    } else {
      for (const auto& [n, text] : kNamed) {
        if (name == n) {
          out += text;
          done = true;
        }
      }
    }
    if (done) {
      i = semi;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (isSpace(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

bool looksLikeHTML(std::string_view trimmed, const std::string& low) {
  if (trimmed.empty() || trimmed[0] != '<') return false;
  return low.starts_with("<!doctype html") || low.find("<html") != std::string::npos ||
         low.find("<body") != std::string::npos || low.find("<title") != std::string::npos;
}

// What a reader sees of an error page from a proxy or a web server: its
// title, else its text without tags, scripts and style sheets, white space
// collapsed.
std::string htmlText(std::string_view html, const std::string& low) {
  if (std::size_t t = low.find("<title"); t != std::string::npos) {
    std::size_t open = low.find('>', t);
    std::size_t close = open == std::string::npos ? open : low.find("</title", open);
    if (close != std::string::npos) {
      std::string title = collapseSpace(decodeEntities(html.substr(open + 1, close - open - 1)));
      if (!title.empty()) return title;
    }
  }
  std::string text;
  std::size_t i = 0;
  // Once a search for "</script" or "</style" has come up empty, every later
  // one would too: an unclosed tag is not searched for again, so that a page
  // of many of them costs its length, not its length times their number.
  bool unclosed[2] = {false, false};
  while (i < html.size()) {
    if (html[i] != '<') {
      text += html[i++];
      continue;
    }
    std::size_t resume = std::string::npos;
    if (low.compare(i, 4, "<!--") == 0) {
      std::size_t e = low.find("-->", i + 4);
      resume = e == std::string::npos ? e : e + 3;
    } else {
      const std::string_view skippedTags[2] = {"script", "style"};
      for (int k = 0; k < 2; ++k) {
        const std::string_view skipped = skippedTags[k];
        if (low.compare(i + 1, skipped.size(), skipped) != 0) continue;
        std::size_t e = unclosed[k] ? std::string::npos : low.find("</" + std::string(skipped), i);
        if (e == std::string::npos) unclosed[k] = true;
        if (e != std::string::npos) e = low.find('>', e);
        resume = e == std::string::npos ? e : e + 1;
        break;
      }
      if (resume == std::string::npos && i + 1 < html.size()) {
        std::size_t e = low.find('>', i);
        resume = e == std::string::npos ? e : e + 1;
      }
    }
    if (resume == std::string::npos) break;
    text += ' ';  // a tag separates words: "<td>a</td><td>b</td>"
    i = resume;
  }
  return collapseSpace(decodeEntities(text));
}
}  // namespace

std::optional<std::string> htmlPageText(std::string_view text) {
  text = text.substr(0, kHtmlReadBytes);
  std::string low = asciiLower(text);
  if (!looksLikeHTML(text, low)) return std::nullopt;
  return htmlText(text, low);
}

}  // namespace tw::core
