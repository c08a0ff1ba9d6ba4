#pragma once
// Turns the service's free-form JSON into the short German text the window shows.
#include <set>
#include <string>
#include <string_view>

#include "core/value.h"

namespace tw::core {

// Keys never displayed, compared on the whole key after Unicode lower-casing.
extern const std::set<std::string, std::less<>> kHiddenKeys;

std::string FormatValue(const Value& v, int level);
std::string humanKey(std::string_view key);
std::string trimFloat(double d);

}  // namespace tw::core
