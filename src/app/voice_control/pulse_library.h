#pragma once
// libpulse, loaded when the sound server is first watched (a voice start), not
// with the program. Linked directly, it and the dozen libraries it brings
// (sound file codecs among them) were loaded, relocated and partly paged in at
// every start, before the first frame, also for a run that never switches
// voice on.
#include <pulse/context.h>
#include <pulse/glib-mainloop.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>

namespace tw::app {

#define TW_PULSE_FUNCTIONS(X)               \
  X(pa_context_connect)                     \
  X(pa_context_disconnect)                  \
  X(pa_context_get_source_info_by_index)    \
  X(pa_context_get_source_info_list)        \
  X(pa_context_get_source_output_info)      \
  X(pa_context_get_source_output_info_list) \
  X(pa_context_get_state)                   \
  X(pa_context_new)                         \
  X(pa_context_set_state_callback)          \
  X(pa_context_set_subscribe_callback)      \
  X(pa_context_subscribe)                   \
  X(pa_context_unref)                       \
  X(pa_glib_mainloop_free)                  \
  X(pa_glib_mainloop_get_api)               \
  X(pa_glib_mainloop_new)                   \
  X(pa_operation_unref)                     \
  X(pa_proplist_gets)

// The functions the sound server watch calls, under their own names.
struct PulseLibrary {
#define TW_PULSE_MEMBER(name) decltype(&::name) name = nullptr;
  TW_PULSE_FUNCTIONS(TW_PULSE_MEMBER)
#undef TW_PULSE_MEMBER
};

// Loads the library on the first call, from any thread (the sound server
// watch loads it on a background task). Null when it is not installed or
// lacks a function: the program then runs as on a machine without a sound
// server.
const PulseLibrary* pulseLibrary();

}  // namespace tw::app
