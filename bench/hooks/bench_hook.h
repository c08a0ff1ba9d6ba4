#pragma once
// Measurement hooks for bench/: only active when TIDEWHISTLE_BENCH or
// TIDEWHISTLE_BENCH_STATUS is set.
#include "app/app.h"

namespace tw::app {

// With TIDEWHISTLE_BENCH=<N> set, prints to standard output (and nothing else):
//   "first-frame <ns>"  CLOCK_MONOTONIC when the first frame showing a loaded
//                       section (or its error page) has been drawn,
//   "rss-kib <n>"       the resident set size at that moment;
// then reloads the current section N times, each after the previous one was
// drawn, prints "rss-after-kib <n>" and closes the window, which ends the
// program. No token and no service text is printed. With
// TIDEWHISTLE_BENCH_SMAPS=<file> as well, /proc/self/smaps at the first frame
// is copied to that file (mappings and sizes only, no memory contents).
//
// Independently, with TIDEWHISTLE_BENCH_STATUS set (to anything), prints to
// standard error one line per new text of the top bar's status line and voice
// label, for end-to-end harnesses:
//   "tw-status <ns> status <text>"   the status line (what the window shows)
//   "tw-status <ns> voice <text>"    the voice label
//   "tw-status <ns> screen <name>"   the window's screen: pairing, loading,
//                                    connect-error or shell
// with <ns> on CLOCK_MONOTONIC and line breaks in the text written as "\n".
// These are texts the window shows anyway; the token is never among them.
//
// With TIDEWHISTLE_BENCH_DRIVE=<FIFO>, reads commands from that FIFO on the
// main loop, one per line, for the fault trials and the soak in bench/:
//   "click TEXT"  clicks the first shown, sensitive button labelled TEXT
//   "texts"       reports every shown label (outside buttons) and button text
// and answers on standard error with "tw-drive <ns> clicked|missing TEXT",
// "tw-drive <ns> label|button TEXT" and "tw-drive <ns> texts-end".
void installBenchHook(App& app);
void installBenchDrive(App& app);

}  // namespace tw::app
