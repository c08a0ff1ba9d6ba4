#pragma once
// What a button's click or a queued step runs.
#include <functional>

namespace tw::app {

// A callable without arguments or result, carrying what it needs.
using Action = std::function<void()>;

}  // namespace tw::app
