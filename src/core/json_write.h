#pragma once
// Number texts and ordered member walks shared by the compact JSON writer,
// the hidden-value text and the display formatting.
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace tw::core {

// A JSON string: standard escaping, plus <, >, & and U+2028/U+2029 as \u
// escapes (safe to embed anywhere), and every byte that is not UTF-8 as
// \ufffd, so the text always reads back.
void AppendJSONString(std::string& out, std::string_view s);

// Shortest round-trip digits, plain for decimal exponents -4..5, otherwise
// exponent form with a sign and at least two digits ("1.5e+06", "1e-05").
// Negative zero keeps its sign; NaN and infinities are "NaN", "+Inf", "-Inf".
std::string shortestText(double d);

// The number as ECMAScript's Number::toString writes it: plain from 1e-6 up
// to below 1e21, exponent form ("1e+21", "1e-7") outside; zero is "0".
std::string ecmaNumberText(double d);

// The members of an object in byte order of their keys, the last of equal
// keys only. Objects made through Value(Object) already are like that and
// come back as they are; one edited through asObject() is put in order.
std::vector<const Object::value_type*> orderedMembers(const Object& o);

}  // namespace tw::core
