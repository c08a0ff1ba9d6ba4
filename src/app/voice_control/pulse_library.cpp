// Loading libpulse and its GLib adapter at run time, once.
#include "app/voice_control/pulse_library.h"

#include <dlfcn.h>

namespace tw::app {
namespace {

PulseLibrary* load() {
  // The GLib adapter brings libpulse itself; a handle's lookups cover both.
  void* handle = ::dlopen("libpulse-mainloop-glib.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  auto* lib = new PulseLibrary;
  bool complete = true;
#define TW_PULSE_LOOKUP(name)                                                \
  lib->name = reinterpret_cast<decltype(lib->name)>(::dlsym(handle, #name)); \
  complete = complete && lib->name != nullptr;
  TW_PULSE_FUNCTIONS(TW_PULSE_LOOKUP)
#undef TW_PULSE_LOOKUP
  if (complete) return lib;
  delete lib;
  ::dlclose(handle);
  return nullptr;
}

}  // namespace

const PulseLibrary* pulseLibrary() {
  // Loaded once for the whole run, and kept: contexts live on until the end.
  static const PulseLibrary* const lib = load();
  return lib;
}

}  // namespace tw::app
