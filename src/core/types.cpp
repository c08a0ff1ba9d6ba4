// Decoding the service's records from JSON text into their structs, member by
// member, with a readable message for the first member of the wrong type.
#include "core/types.h"

#include <simdjson.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/format.h"
#include "core/utf8.h"

namespace tw::core {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Decoding stops at the first member of the wrong type; this carries its
// readable description up to the caller.
struct DecodeError {
  std::string message;
};

const char* typeName(element_type t) {
  switch (t) {
    case element_type::ARRAY:
      return "eine Liste";
    case element_type::OBJECT:
      return "ein Objekt";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return "eine Zahl";
    case element_type::STRING:
      return "ein Text";
    case element_type::BOOL:
      return "ein Wahrheitswert";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "unbekannt";
}

DecodeError wrongType(const std::string& where, const char* expected, element e) {
  return DecodeError{"Ungültige Antwort: \"" + where + "\" ist " + typeName(e.type()) +
                     ", erwartet " + expected};
}

// How much one reply may hold. Decoded records cost far more memory than their
// text: the three bytes "{}," become an action of some 300 bytes, so the 8 MiB
// reply cap alone would let a reply take a gigabyte. No dashboard comes near
// these figures; a reply that goes past them is refused before its records are
// made.
constexpr std::size_t kMaxListEntries = 10'000;  // per list, and per map of texts
constexpr std::size_t kMaxRecords = 100'000;     // records and map entries in one reply
constexpr std::size_t kMaxValues = 100'000;      // JSON values kept as trees in one reply

// What is left of a reply's allowance while it is decoded.
struct Budget {
  std::size_t records = kMaxRecords;
  std::size_t values = kMaxValues;
};

// 10000 as "10.000", as numbers are written for German readers.
std::string grouped(std::size_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, 1, '.');
  return digits;
}

// Takes n from what is left; false, leaving it unchanged, when that is less.
bool take(std::size_t& left, std::size_t n) {
  if (n > left) return false;
  left -= n;
  return true;
}

// Builds value trees from the parsed document. Object members are put in key
// order here, on small (key, element) records in one scratch list shared by
// all levels, so the members themselves are moved only once. simdjson limits
// the nesting depth of what it parses, which bounds this recursion.
//
// Every value of the tree is taken from `left`: the element counts of a list
// or object (which the parsed document knows without walking it) are taken
// before anything is made for their members, so a tree that does not fit is
// refused before it costs memory.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::size_t& left) : left_(left) {}

  // The tree of e, or nothing when it holds more values than are left.
  std::optional<Value> tree(element e) {
    if (!take(left_, 1)) return std::nullopt;
    Value v = build(e);
    if (over_) return std::nullopt;
    return v;
  }

 private:
  Value build(element e) {
    if (over_) return Value();
    switch (e.type()) {
      case element_type::NULL_VALUE:
        return Value();
      case element_type::BOOL:
        return Value(bool(e.get_bool().value_unsafe()));
      case element_type::INT64:
        return Value(double(e.get_int64().value_unsafe()));
      case element_type::UINT64:
        return Value(double(e.get_uint64().value_unsafe()));
      case element_type::DOUBLE:
        return Value(e.get_double().value_unsafe());
      case element_type::STRING:
        return Value(std::string(e.get_string().value_unsafe()));
      case element_type::ARRAY: {
        Array out;
        auto arr = e.get_array().value_unsafe();
        if (!take(left_, arr.size())) {
          over_ = true;
          return Value();
        }
        out.reserve(arr.size());
        for (element child : arr) out.push_back(build(child));
        return Value(std::move(out));
      }
      case element_type::OBJECT:
        return Value(buildObject(e.get_object().value_unsafe()));
    }
    return Value();
  }

  struct Member {
    std::string_view key;
    element value;
    std::size_t order;
  };

  Object buildObject(simdjson::dom::object obj) {
    if (!take(left_, obj.size())) {
      over_ = true;
      return Object();
    }
    const std::size_t start = scratch_.size();
    std::size_t order = 0;
    for (auto field : obj) scratch_.push_back(Member{field.key, field.value, order++});
    const auto first = scratch_.begin() + static_cast<std::ptrdiff_t>(start);
    auto byKey = [](const Member& a, const Member& b) {
      return a.key < b.key || (a.key == b.key && a.order < b.order);
    };
    if (!std::is_sorted(first, scratch_.end(), byKey)) std::sort(first, scratch_.end(), byKey);
    const std::size_t end = scratch_.size();
    Object out;
    out.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      // Of equal keys the last one counts, as when a reader overwrites.
      if (i + 1 < end && scratch_[i + 1].key == scratch_[i].key) continue;
      const Member m = scratch_[i];  // building the child may grow the list
      out.emplace_back(std::string(m.key), build(m.value));
    }
    scratch_.resize(start);
    return out;
  }

  std::size_t& left_;
  bool over_ = false;
  std::vector<Member> scratch_;
};

// simdjson rejects integers outside the 64-bit range, yet JSON numbers are
// doubles here and 123456789012345678901234567890 is a valid one. When a parse
// fails on a number, such integers get a fraction part (".0") and the text is
// parsed again; numbers beyond the double range still fail. Returns nothing
// when no integer needed it.
std::optional<std::string> widenLongIntegers(std::string_view text) {
  const auto digit = [&](std::size_t k) {
    return k < text.size() && text[k] >= '0' && text[k] <= '9';
  };
  std::string out;
  bool changed = false;
  bool inString = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (inString) {
      out += c;
      ++i;
      if (c == '\\' && i < text.size()) {
        out += text[i++];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') inString = true;
    if (c != '-' && !digit(i)) {
      out += c;
      ++i;
      continue;
    }
    std::size_t j = i + (c == '-' ? 1 : 0);
    const std::size_t intStart = j;
    while (digit(j)) ++j;
    const std::size_t intDigits = j - intStart;
    bool whole = true;
    if (j < text.size() && text[j] == '.') {
      whole = false;
      for (++j; digit(j);) ++j;
    }
    if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
      whole = false;
      ++j;
      if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
      while (digit(j)) ++j;
    }
    out.append(text.substr(i, std::max(j, i + 1) - i));
    if (whole && intDigits >= 19) {
      out += ".0";
      changed = true;
    }
    i = std::max(j, i + 1);
  }
  if (!changed) return std::nullopt;
  return out;
}

// simdjson 3.0 calls an integer beyond 64 bits a NUMBER_ERROR; later releases
// have BIGINT_ERROR for it. Asked through a template so that the name need
// not exist in the release this is built with.
template <class Code = simdjson::error_code>
bool isBigIntError(Code err) {
  if constexpr (requires { Code::BIGINT_ERROR; }) {
    return err == Code::BIGINT_ERROR;
  } else {
    return false;
  }
}

// Parses `text` into `parser`'s document. The parser needs padding after the
// bytes, so they are copied; the copy is dropped as soon as the document is
// built (the document keeps its own strings), before any records are made
// from it, which keeps the peak memory of a large reply down.
simdjson::error_code parseText(simdjson::dom::parser& parser, std::string_view text,
                               element& root) {
  simdjson::error_code err;
  {
    const simdjson::padded_string padded(text.data(), text.size());
    err = parser.parse(padded).get(root);
  }
  if (err != simdjson::NUMBER_ERROR && !isBigIntError(err)) return err;
  auto widened = widenLongIntegers(text);
  if (!widened) return err;
  const simdjson::padded_string padded(*widened);
  return parser.parse(padded).get(root);
}

// Runs fn with a parser for a text of `size` bytes. Small texts (nearly
// every reply, the settings file) reuse one parser per thread, whose buffers
// a fresh one would allocate anew each time; a large one gets a parser of its
// own, so that no thread holds on to megabytes after one large reply.
constexpr std::size_t kReusedParserBytes = 64 * 1024;

template <class Fn>
auto withParser(std::size_t size, Fn fn) {
  if (size <= kReusedParserBytes) {
    thread_local simdjson::dom::parser reused;
    return fn(reused);
  }
  simdjson::dom::parser own;
  return fn(own);
}

// The parser's complaint in the program's language.
std::string parseErrorText(simdjson::error_code err) {
  switch (err) {
    case simdjson::EMPTY:
      return "leer";
    case simdjson::DEPTH_ERROR:
      return "zu tief verschachtelt";
    case simdjson::UTF8_ERROR:
      return "kein gültiges UTF-8";
    case simdjson::NUMBER_ERROR:
      return "ungültige oder zu große Zahl";
    case simdjson::UNCLOSED_STRING:
      return "Text nicht abgeschlossen";
    case simdjson::STRING_ERROR:
      return "ungültiger Text";
    case simdjson::UNESCAPED_CHARS:
      return "Steuerzeichen in einem Text";
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
      return "ungültiger Wert";
    case simdjson::TAPE_ERROR:
      return "fehlerhafte Struktur";
    case simdjson::CAPACITY:
      return "zu groß";
    case simdjson::MEMALLOC:
      return "zu wenig Speicher";
    default:
      return simdjson::error_message(err);
  }
}

// A record under decoding: the object's members by key, with typed readers
// that leave the target untouched when the member is missing or null. `path`
// names the record inside the reply ("section.actions[2]") for messages; the
// budget is the reply's, shared by all its records.
class Members {
 public:
  Members(simdjson::dom::object obj, std::string path, Budget& budget)
      : obj_(obj), path_(std::move(path)), budget_(budget) {}

  bool text(std::string_view key, std::string& out) {
    auto e = get(key);
    if (!e) return true;
    if (!e->is_string()) return fail(wrongType(where(key), "Text", *e));
    out = std::string(e->get_string().value_unsafe());
    return true;
  }
  bool boolean(std::string_view key, bool& out) {
    auto e = get(key);
    if (!e) return true;
    if (!e->is_bool()) return fail(wrongType(where(key), "Wahrheitswert", *e));
    out = e->get_bool().value_unsafe();
    return true;
  }
  bool any(std::string_view key, Value& out) {
    auto e = get(key);
    if (!e) return true;
    auto v = TreeBuilder(budget_.values).tree(*e);
    if (!v) return fail(tooManyValues(where(key)));
    out = std::move(*v);
    return true;
  }
  bool object(std::string_view key, Object& out) {
    auto e = get(key);
    if (!e) return true;
    if (!e->is_object()) return fail(wrongType(where(key), "Objekt", *e));
    auto v = TreeBuilder(budget_.values).tree(*e);
    if (!v) return fail(tooManyValues(where(key)));
    out = std::move(v->asObject());
    return true;
  }
  // A map from text to text. A null entry is kept with empty text, like a
  // missing member; any other non-text entry fails the decoding.
  bool textMap(std::string_view key, TextMap& out) {
    auto e = get(key);
    if (!e) return true;
    if (!e->is_object()) return fail(wrongType(where(key), "Objekt", *e));
    const simdjson::dom::object entries = e->get_object().value_unsafe();
    if (!room(where(key), entries.size())) return false;
    for (auto field : entries) {
      std::string& entry = out[std::string(field.key)];
      if (field.value.is_null()) {
        entry.clear();
      } else if (field.value.is_string()) {
        entry = std::string(field.value.get_string().value_unsafe());
      } else {
        return fail(wrongType(where(key) + "." + std::string(field.key), "Text", field.value));
      }
    }
    return true;
  }
  template <class T, class F>
  bool list(std::string_view key, std::vector<T>& out, F decodeOne) {
    auto e = get(key);
    if (!e) return true;
    if (!e->is_array()) return fail(wrongType(where(key), "Liste", *e));
    auto arr = e->get_array().value_unsafe();
    // No room is reserved ahead: the elements' count says nothing about
    // whether they are records at all.
    if (!room(where(key), arr.size())) return false;
    std::size_t index = 0;
    for (element item : arr) {
      const std::string itemPath = where(key) + "[" + std::to_string(index++) + "]";
      T record{};
      if (!item.is_null()) {
        if (!item.is_object()) return fail(wrongType(itemPath, "Objekt", item));
        Members m(item.get_object().value_unsafe(), itemPath, budget_);
        if (!decodeOne(m, record)) return fail(std::move(m.error_));
      }
      out.push_back(std::move(record));
    }
    return true;
  }
  template <class T, class F>
  bool record(std::string_view key, T& out, F decodeOne) {
    auto e = get(key);
    if (!e) return true;
    if (!e->is_object()) return fail(wrongType(where(key), "Objekt", *e));
    Members m(e->get_object().value_unsafe(), where(key), budget_);
    if (!decodeOne(m, out)) return fail(std::move(m.error_));
    return true;
  }

  DecodeError error_;

 private:
  std::optional<element> get(std::string_view key) {
    // With duplicate keys the last one counts, as in the value tree.
    std::optional<element> found;
    for (auto field : obj_) {
      if (field.key == key) found = field.value;
    }
    if (found && found->is_null()) return std::nullopt;
    return found;
  }
  std::string where(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  bool fail(DecodeError e) {
    error_ = std::move(e);
    return false;
  }
  // Takes a list's or map's entries from the reply's allowance, or fails
  // naming it. The parsed document knows the count without a walk.
  bool room(const std::string& list, std::size_t entries) {
    if (entries > kMaxListEntries) {
      return fail(DecodeError{"Ungültige Antwort: \"" + list + "\" hat mehr als " +
                              grouped(kMaxListEntries) + " Einträge"});
    }
    if (!take(budget_.records, entries)) {
      return fail(DecodeError{"Ungültige Antwort: zu viele Einträge (mehr als " +
                              grouped(kMaxRecords) + "), zuletzt in \"" + list + "\""});
    }
    return true;
  }
  static DecodeError tooManyValues(const std::string& where) {
    return DecodeError{"Ungültige Antwort: zu viele Werte (mehr als " + grouped(kMaxValues) +
                       ") in \"" + where + "\""};
  }

  simdjson::dom::object obj_;
  std::string path_;
  Budget& budget_;
};

bool decodeOption(Members& m, Option& o) {
  return m.text("value", o.Value) && m.text("label", o.Label);
}

bool decodeField(Members& m, Field& f) {
  return m.text("name", f.Name) && m.text("label", f.Label) && m.text("type", f.Type) &&
         m.any("value", f.Value) && m.list("options", f.Options, decodeOption) &&
         m.boolean("required", f.Required);
}

bool decodeAction(Members& m, Action& a) {
  return m.text("id", a.ID) && m.text("label", a.Label) && m.text("kind", a.Kind) &&
         m.text("op", a.Op) && m.text("endpoint", a.Endpoint) && m.text("target", a.Target) &&
         m.text("url", a.URL) && m.text("confirm", a.Confirm) &&
         m.boolean("multipart", a.Multipart) && m.object("hidden", a.Hidden) &&
         m.list("fields", a.Fields, decodeField);
}

bool decodeSection(Members& m, Section& s) {
  return m.text("id", s.ID) && m.text("title", s.Title) && m.text("description", s.Description) &&
         m.any("data", s.Data) && m.list("actions", s.Actions, decodeAction);
}

bool decodeManifestSection(Members& m, ManifestSection& s) {
  return m.text("id", s.ID) && m.text("title", s.Title);
}

// Parses the text and decodes its top-level object into a record. A top-level
// null decodes to the empty record; any other non-object is an error.
template <class T, class F>
Result<T> decodeRecord(std::string_view json, F decodeOne) {
  return withParser(json.size(), [&](simdjson::dom::parser& parser) -> Result<T> {
    element root;
    auto err = parseText(parser, json, root);
    if (err) return Fail("Ungültige Antwort: kein JSON (" + parseErrorText(err) + ")");
    T out{};
    if (root.is_null()) return out;
    if (!root.is_object()) {
      return Fail(std::string("Ungültige Antwort: ") + typeName(root.type()) +
                  " statt eines Objekts");
    }
    Budget budget;
    Members m(root.get_object().value_unsafe(), "", budget);
    if (!decodeOne(m, out)) return Fail(std::move(m.error_.message));
    return out;
  });
}

}  // namespace

std::string Field::StringValue() const {
  using Kind = tw::core::Value::Kind;
  switch (Value.kind()) {
    case Kind::Null:
      return "";
    // Control texts go to the toolkit, which needs well-formed UTF-8.
    case Kind::String:
      return RepairUtf8(Value.asString(), Nul::Keep);
    case Kind::Number:
      return trimFloat(Value.asNumber());
    case Kind::Bool:
      return Value.asBool() ? "1" : "0";
    default:
      return compactJSON(Value);
  }
}

Result<Value> ParseJSON(std::string_view text) {
  return withParser(text.size(), [&](simdjson::dom::parser& parser) -> Result<Value> {
    element root;
    auto err = parseText(parser, text, root);
    if (err) return Fail("kein gültiges JSON (" + parseErrorText(err) + ")");
    std::size_t left = kMaxValues;
    auto v = TreeBuilder(left).tree(root);
    if (!v) return Fail("zu viele Werte (mehr als " + grouped(kMaxValues) + ")");
    return std::move(*v);
  });
}

Result<Manifest> decodeManifest(std::string_view json) {
  return decodeRecord<Manifest>(json, [](Members& m, Manifest& r) {
    return m.boolean("ok", r.Ok) && m.text("api_version", r.APIVersion) &&
           m.list("sections", r.Sections, decodeManifestSection) &&
           m.textMap("channel", r.Channel) && m.text("error", r.Error);
  });
}

Result<Session> decodeSession(std::string_view json) {
  return decodeRecord<Session>(json, [](Members& m, Session& r) {
    return m.boolean("ok", r.Ok) && m.text("api_version", r.APIVersion) && m.text("csrf", r.CSRF) &&
           m.boolean("site_owner", r.SiteOwner) && m.textMap("channel", r.Channel) &&
           m.text("error", r.Error);
  });
}

Result<SectionReply> DecodeSectionReply(std::string_view json) {
  return decodeRecord<SectionReply>(json, [](Members& m, SectionReply& r) {
    return m.boolean("ok", r.Ok) && m.record("section", r.Section, decodeSection) &&
           m.text("error", r.Error);
  });
}

Result<RedeemReply> decodeRedeemReply(std::string_view json) {
  return decodeRecord<RedeemReply>(json, [](Members& m, RedeemReply& r) {
    return m.boolean("ok", r.Ok) && m.text("token", r.Token) && m.text("error", r.Error);
  });
}

Result<BrowserReply> decodeBrowserReply(std::string_view json) {
  return decodeRecord<BrowserReply>(json, [](Members& m, BrowserReply& r) {
    return m.boolean("ok", r.Ok) && m.text("url", r.URL) && m.text("error", r.Error);
  });
}

Result<ExecuteReply> decodeExecuteReply(std::string_view json) {
  return decodeRecord<ExecuteReply>(json, [](Members& m, ExecuteReply& r) {
    return m.boolean("ok", r.Ok) && m.text("message", r.Message) && m.text("error", r.Error);
  });
}

Result<FlashReply> decodeFlashReply(std::string_view json) {
  return decodeRecord<FlashReply>(json, [](Members& m, FlashReply& r) {
    return m.boolean("ok", r.Ok) && m.textMap("flash", r.Flash) && m.text("error", r.Error);
  });
}

}  // namespace tw::core
