#pragma once
// JSON text for the demo's replies. The service side has no byte-exact
// requirements, so a plain writer is enough: keys come out in the value
// tree's byte order, numbers as integers where they are whole and safe.
#include <string>

#include "core/value.h"

namespace tw::demo {

std::string WriteJSON(const tw::core::Value& v);

}  // namespace tw::demo
