#pragma once
// A JSON value as the service sends it: null, boolean, number (always a
// double), text, list or map. Object members are kept sorted by key bytes, so
// everything that walks a map (formatting, the compact writer, the hidden-value
// text) sees the keys in byte order without sorting again.
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tw::core {

class Value;
using Array = std::vector<Value>;
// Sorted by key (byte order), keys unique.
using Object = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(double d) : data_(d) {}
  Value(int i) : data_(static_cast<double>(i)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(tw::core::Array a) : data_(std::move(a)) {}
  // The members need not be sorted; the constructor sorts them and keeps the
  // last of duplicate keys, as a JSON reader does.
  Value(tw::core::Object o);

  // Copy, comparison and destruction work through a heap stack instead of
  // recursion, so a value nested thousands of levels deep cannot overflow the
  // thread's stack.
  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }

  // Accessors: only valid for the matching kind.
  bool asBool() const { return std::get<bool>(data_); }
  double asNumber() const { return std::get<double>(data_); }
  const std::string& asString() const { return std::get<std::string>(data_); }
  const tw::core::Array& asArray() const { return std::get<tw::core::Array>(data_); }
  const tw::core::Object& asObject() const { return std::get<tw::core::Object>(data_); }
  tw::core::Array& asArray() { return std::get<tw::core::Array>(data_); }
  tw::core::Object& asObject() { return std::get<tw::core::Object>(data_); }

  // Member lookup on an object; nullptr when absent or not an object.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& other) const;

 private:
  void releaseNested() noexcept;

  std::variant<std::monostate, bool, double, std::string, tw::core::Array, tw::core::Object> data_;
};

// Compact JSON text: no white space, keys in byte order, numbers as ECMAScript
// writes them, and <, >, &, U+2028, U+2029 escaped as \u003c \u003e \u0026
// \u2028 \u2029. Bytes that are not well-formed UTF-8 are written as \ufffd;
// numbers that JSON cannot carry (NaN, infinities) as null.
std::string compactJSON(const Value& v);

// The text a hidden action value is sent as: text unchanged, shortest
// round-trip numbers (plain for decimal exponents -4..5, else exponent form
// with a sign and two or more digits: 1e+06, 1.5e-05), "true"/"false",
// "<nil>", "[a b]" and "map[k:v k2:v2]" with keys in byte order.
std::string hiddenText(const Value& v);

}  // namespace tw::core
