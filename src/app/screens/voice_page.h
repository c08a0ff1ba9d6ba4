#pragma once
// The microphone page: search the capture devices, pick one, save it, test
// it. Runs on the main loop; the device search hands its result back.
#include <cstddef>
#include <optional>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "voice/voice.h"

namespace tw::app {

struct App;

// Shows the page's first stage and searches the devices in the background;
// the second stage replaces it when the search ends, unless the user has
// opened another page meanwhile.
void renderVoiceSettings(App& app);
// The second stage: the device choice, or the search's error.
void renderVoiceDevices(App& app, const tw::Result<std::vector<tw::voice::Device>>& search);

// The entry the page preselects, as an index into `devices`: the saved device
// name decides when it is set (the last device of that name wins, and a name
// that matches nothing does not fall back to the saved number); otherwise the
// last device with the saved number; otherwise the first device.
std::optional<std::size_t> preselectDevice(const std::vector<tw::voice::Device>& devices,
                                           const tw::core::Config& cfg);

}  // namespace tw::app
