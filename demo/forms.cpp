// The dashboard endpoints that "post" actions name: they take the session
// cookie and CSRF value a browser form would carry, accept form-encoded and
// multipart bodies, and leave a flash message saying what arrived.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "random.h"
#include "server.h"

namespace tw::demo {
namespace {

using tw::core::Object;
using tw::core::Value;

// A form-encoded body is held in memory; uploads go through multipart and
// are only counted, so their size is not limited.
constexpr std::size_t kMaxFormBody = 1 << 20;
// Text parts of a multipart body beyond this are counted but not kept.
constexpr std::size_t kMaxFieldValue = 64 << 10;

// Only the byte count of an upload is kept; its content is discarded as it arrives.
struct Upload {
  std::string field;
  std::string filename;
  std::uint64_t size = 0;
};

struct Submission {
  std::vector<std::pair<std::string, std::string>> fields;  // in arrival order
  std::vector<Upload> files;

  // The last value sent under `name`, as a form reader keeps it.
  const std::string* value(std::string_view name) const {
    // The result points into fields, so adding another field may invalidate it.
    const std::string* found = nullptr;
    for (const auto& [k, v] : fields) {
      if (k == name) found = &v;
    }
    return found;
  }
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once, left to right: "a+b%21" becomes "a b!", and "%2541" becomes "%41". A "%" without
// two hex digits after it is kept as it stands. The result may hold arbitrary bytes, not just
// valid UTF-8.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 &&
               hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before unescaping, so an encoded "%26" or "%3D" stays part of its name or value. "a=1&&b"
// gives a with "1" and b with an empty value; the empty pair between them is skipped.
void parseForm(std::string_view body, Submission& sub) {
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    sub.fields.emplace_back(unescape(name), unescape(value));
  }
}

// 1234567 -> "1.234.567", as a German reader expects.
std::string groupDigits(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A dot goes in wherever the digits still to come form whole groups of three. For 1234567 that
    // is at i = 1 (6 left) and i = 4 (3 left); i > 0 keeps 123 from starting with a dot.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

std::string describeFiles(const Submission& sub) {
  if (sub.files.empty()) return "keine Datei";
  std::string out;
  for (const auto& f : sub.files) {
    if (!out.empty()) out += ", ";
    out += CutText(f.filename, 120) + " (" + groupDigits(f.size) + " Bytes)";
  }
  return out;
}

// Repeated names are all listed, in arrival order. A form that sent nothing but its CSRF value
// also yields "keine Werte".
std::string describeFields(const Submission& sub) {
  std::string out;
  for (const auto& [k, v] : sub.fields) {
    if (k == "csrf") continue;
    if (!out.empty()) out += ", ";
    out += CutText(k, 60) + "=" + CutText(v, 60);
  }
  return out.empty() ? "keine Werte" : out;
}

// The names fields, files and random are tested first and so hide submitted fields of the same
// name. Each {random} in a template draws its own slug.
std::string flashMessage(const std::string& tmpl, const Submission& sub) {
  if (tmpl.empty()) {
    std::string msg = "Formular empfangen: " + describeFields(sub);
    if (!sub.files.empty()) msg += "; Dateien: " + describeFiles(sub);
    return msg;
  }
  return ExpandTemplate(tmpl, [&](std::string_view name) -> std::optional<std::string> {
    if (name == "fields") return describeFields(sub);
    if (name == "files") return describeFiles(sub);
    if (name == "random") return RandomSlug(12);
    const std::string* v = sub.value(name);
    if (!v) return std::nullopt;
    return CutText(*v, 200);
  });
}

// Reads the whole body, also when the request will be refused, so the client
// gets its 403 instead of a connection torn down mid-upload.
bool readSubmission(const httplib::Request& req, const httplib::ContentReader& reader,
                    Submission& sub, bool& tooLarge) {
  if (req.is_multipart_form_data()) {
    bool inFile = false;
    return reader(
        [&](const httplib::MultipartFormData& part) {
          // The part callback runs before the data callbacks of that part, so inFile and the
          // back() calls below refer to the current part. A part with an empty filename counts as
          // a text field.
          inFile = !part.filename.empty();
          if (inFile) {
            sub.files.push_back(Upload{part.name, part.filename, 0});
          } else {
            sub.fields.emplace_back(part.name, "");
          }
          return true;
        },
        [&](const char* data, std::size_t len) {
          if (inFile) {
            sub.files.back().size += len;
          } else {
            auto& value = sub.fields.back().second;
            // Text past the limit is dropped while reading goes on: with 65000 bytes held, a chunk
            // of 4096 adds only 536.
            if (value.size() < kMaxFieldValue) {
              value.append(data, std::min(len, kMaxFieldValue - value.size()));
            }
          }
          return true;
        });
  }
  std::string body;
  bool ok = reader([&](const char* data, std::size_t len) {
    // Exactly 1 MiB is still accepted. Returning false makes the reader fail, and tooLarge lets
    // the handler answer 413 instead of 400.
    if (body.size() + len > kMaxFormBody) {
      tooLarge = true;
      return false;
    }
    body.append(data, len);
    return true;
  });
  if (ok) parseForm(body, sub);
  return ok;
}

}  // namespace

// Registers one POST route per endpoint. The handlers keep references to ctx and to the template
// strings inside its map, so both must outlive the server and the map must not change while it
// serves.
void RegisterForms(httplib::Server& svr, Context& ctx) {
  for (const auto& [path, tmpl] : ctx.dashboard.endpoints) {
    std::string pattern = "/";
    for (char c : path) {
      // The library reads the route as a regular expression; without the escape, the dot in
      // "save.php" would match any character.
      if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) pattern += '\\';
      pattern += c;
    }
    const std::string& flashTemplate = tmpl;
    svr.Post(pattern, [&ctx, &flashTemplate](const httplib::Request& req, httplib::Response& res,
                                             const httplib::ContentReader& reader) {
      Submission sub;
      bool tooLarge = false;
      if (!readSubmission(req, reader, sub, tooLarge)) {
        if (tooLarge) return ReplyError(res, 413, "Formular zu groß.");
        return ReplyError(res, 400, "Formular konnte nicht gelesen werden.");
      }
      // The token travels in the body, so it can be checked only after reading. A missing field is
      // passed on as empty text.
      const std::string* csrf = sub.value("csrf");
      auto sessionID = ctx.state.CheckCSRF(req.get_header_value("Cookie"), csrf ? *csrf : "");
      if (!sessionID) {
        return ReplyError(
            res, 403, "Sitzung abgelaufen oder CSRF-Prüfung fehlgeschlagen. Bitte neu verbinden.");
      }
      ctx.state.SetFlash(*sessionID, flashMessage(flashTemplate, sub));
      ReplyJSON(res, 200, Value(Object{{"ok", true}}));
      // Applied after the flash is stored, so a broken reply still leaves its message behind. The
      // refusals above return earlier and are not altered.
      if (const Fault* fault = FindFault(ctx.options.faults, {"submit"})) {
        ApplyFault(*fault, ctx.state, res);
      }
    });
  }
}

}  // namespace tw::demo
