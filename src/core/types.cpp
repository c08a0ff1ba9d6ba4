#include "core/types.h"

#include <simdjson.h>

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
      return "Liste";
    case element_type::OBJECT:
      return "Objekt";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return "Zahl";
    case element_type::STRING:
      return "Text";
    case element_type::BOOL:
      return "Wahrheitswert";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "unbekannt";
}

DecodeError wrongType(std::string_view key, const char* expected, element e) {
  return DecodeError{"Ungültige Antwort: \"" + std::string(key) + "\" ist " + typeName(e.type()) +
                     ", erwartet " + expected};
}

Value toValue(element e) {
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
      out.reserve(arr.size());
      for (element child : arr) out.push_back(toValue(child));
      return Value(std::move(out));
    }
    case element_type::OBJECT: {
      Object out;
      auto obj = e.get_object().value_unsafe();
      out.reserve(obj.size());
      for (auto field : obj) out.emplace_back(std::string(field.key), toValue(field.value));
      return Value(std::move(out));
    }
  }
  return Value();
}

// A record under decoding: the object's members by key, with typed readers
// that leave the target untouched when the member is missing or null.
class Members {
 public:
  explicit Members(simdjson::dom::object obj) : obj_(obj) {}

  bool text(std::string_view key, std::string& out) {
    auto e = get(key);
    if (!e) return true;
    if (!e->is_string()) return fail(wrongType(key, "Text", *e));
    out = std::string(e->get_string().value_unsafe());
    return true;
  }
  bool boolean(std::string_view key, bool& out) {
    auto e = get(key);
    if (!e) return true;
    if (!e->is_bool()) return fail(wrongType(key, "Wahrheitswert", *e));
    out = e->get_bool().value_unsafe();
    return true;
  }
  bool any(std::string_view key, Value& out) {
    auto e = get(key);
    if (e) out = toValue(*e);
    return true;
  }
  bool object(std::string_view key, Object& out) {
    auto e = get(key);
    if (!e) return true;
    if (!e->is_object()) return fail(wrongType(key, "Objekt", *e));
    Value v = toValue(*e);
    out = std::move(v.asObject());
    return true;
  }
  bool textMap(std::string_view key, TextMap& out) {
    auto e = get(key);
    if (!e) return true;
    if (!e->is_object()) return fail(wrongType(key, "Objekt", *e));
    // Name the object first: a range-for over a member of the temporary
    // result would walk a destroyed value.
    simdjson::dom::object members = e->get_object().value_unsafe();
    for (auto field : members) {
      if (field.value.is_null()) {
        out[std::string(field.key)];
        continue;
      }
      if (!field.value.is_string()) {
        return fail(
            wrongType(std::string(key) + "." + std::string(field.key), "Text", field.value));
      }
      out[std::string(field.key)] = std::string(field.value.get_string().value_unsafe());
    }
    return true;
  }
  template <class T, class F>
  bool list(std::string_view key, std::vector<T>& out, F decodeOne) {
    auto e = get(key);
    if (!e) return true;
    if (!e->is_array()) return fail(wrongType(key, "Liste", *e));
    simdjson::dom::array items = e->get_array().value_unsafe();
    for (element item : items) {
      T record{};
      if (item.is_null()) {
        out.push_back(std::move(record));
        continue;
      }
      if (!item.is_object()) return fail(wrongType(key, "Liste von Objekten", item));
      Members m(item.get_object().value_unsafe());
      if (!decodeOne(m, record)) return fail(std::move(m.error_));
      out.push_back(std::move(record));
    }
    return true;
  }
  template <class T, class F>
  bool record(std::string_view key, T& out, F decodeOne) {
    auto e = get(key);
    if (!e) return true;
    if (!e->is_object()) return fail(wrongType(key, "Objekt", *e));
    Members m(e->get_object().value_unsafe());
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
  bool fail(DecodeError e) {
    error_ = std::move(e);
    return false;
  }

  simdjson::dom::object obj_;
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
  simdjson::dom::parser parser;
  element root;
  auto err = parser.parse(json.data(), json.size(), true).get(root);
  if (err)
    return Fail(std::string("Ungültige Antwort: kein JSON (") + simdjson::error_message(err) + ")");
  T out{};
  if (root.is_null()) return out;
  if (!root.is_object()) {
    return Fail(std::string("Ungültige Antwort: erwartet ein Objekt, erhalten ") +
                typeName(root.type()));
  }
  Members m(root.get_object().value_unsafe());
  if (!decodeOne(m, out)) return Fail(std::move(m.error_.message));
  return out;
}

}  // namespace

std::string Field::StringValue() const {
  using Kind = tw::core::Value::Kind;
  switch (Value.kind()) {
    case Kind::Null:
      return "";
    // Control texts go to the toolkit, which needs well-formed UTF-8.
    case Kind::String:
      return validUtf8(Value.asString());
    case Kind::Number:
      return trimFloat(Value.asNumber());
    case Kind::Bool:
      return Value.asBool() ? "1" : "0";
    default:
      return CompactJSON(Value);
  }
}

Result<Value> ParseJSON(std::string_view text) {
  simdjson::dom::parser parser;
  element root;
  auto err = parser.parse(text.data(), text.size(), true).get(root);
  if (err) return Fail(std::string("kein gültiges JSON (") + simdjson::error_message(err) + ")");
  return toValue(root);
}

Result<Manifest> DecodeManifest(std::string_view json) {
  return decodeRecord<Manifest>(json, [](Members& m, Manifest& r) {
    return m.boolean("ok", r.Ok) && m.text("api_version", r.APIVersion) &&
           m.list("sections", r.Sections, decodeManifestSection) &&
           m.textMap("channel", r.Channel) && m.text("error", r.Error);
  });
}

Result<Session> DecodeSession(std::string_view json) {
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

Result<RedeemReply> DecodeRedeemReply(std::string_view json) {
  return decodeRecord<RedeemReply>(json, [](Members& m, RedeemReply& r) {
    return m.boolean("ok", r.Ok) && m.text("token", r.Token) && m.text("error", r.Error);
  });
}

Result<BrowserReply> DecodeBrowserReply(std::string_view json) {
  return decodeRecord<BrowserReply>(json, [](Members& m, BrowserReply& r) {
    return m.boolean("ok", r.Ok) && m.text("url", r.URL) && m.text("error", r.Error);
  });
}

Result<ExecuteReply> DecodeExecuteReply(std::string_view json) {
  return decodeRecord<ExecuteReply>(json, [](Members& m, ExecuteReply& r) {
    return m.boolean("ok", r.Ok) && m.text("message", r.Message) && m.text("error", r.Error);
  });
}

Result<FlashReply> DecodeFlashReply(std::string_view json) {
  return decodeRecord<FlashReply>(json, [](Members& m, FlashReply& r) {
    return m.boolean("ok", r.Ok) && m.textMap("flash", r.Flash) && m.text("error", r.Error);
  });
}

}  // namespace tw::core
