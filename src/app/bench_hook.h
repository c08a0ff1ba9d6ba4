#pragma once
// Measurement hook for bench/: only active when TIDEWHISTLE_BENCH is set.
#include "app/app.h"

namespace tw::app {

// With TIDEWHISTLE_BENCH=<N> set, prints to standard output (and nothing else):
//   "first-frame <ns>"  CLOCK_MONOTONIC when the first frame showing a loaded
//                       section (or its error page) has been drawn,
//   "rss-kib <n>"       the resident set size at that moment;
// then reloads the current section N times, each after the previous one was
// drawn, prints "rss-after-kib <n>" and closes the window, which ends the
// program. No token and no service text is printed.
void installBenchHook(App& app);

}  // namespace tw::app
