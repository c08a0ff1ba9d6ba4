#pragma once
// The microphone page and the voice trigger switch of the top bar.
//
// Everything here runs on the GTK main loop, except the device search of the
// microphone page and voiceLoop, which hand their results over with schedule().
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "core/config.h"
#include "core/error.h"
#include "voice/voice.h"

namespace tw::app {

// --- microphone page (voice_page.cpp) ---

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

// --- voice switch (voice_switch.cpp) ---

// Lists the devices in the background, then (on the main loop) starts the
// recognizer on the resolved device and turns the switch on; on failure turns
// it off and shows why. `then` runs after either outcome has been shown. A
// result that comes back after stopVoice, a newer startVoice or a change of
// the root screen is dropped, `then` with it.
void startVoice(App& app, std::function<void()> then = {});
// Stops the recognizer (or a start still listing) and turns the switch off.
void stopVoice(App& app);
// True while a start is listing the devices for the current screen.
bool voiceStarting(const App& app);
// The top-bar switch: off when on or starting, on otherwise.
void toggleVoice(App& app);
// Makes the one engine of the run and its event forwarder; once only.
void createVoiceEngine(App& app, std::int64_t captureID, const std::string& captureName);
// Shows one engine event; runs on the main loop.
void handleVoiceEvent(App& app, const tw::voice::Event& event);
// At program end: kills a running recognizer at once, without touching widgets.
void endVoice(App& app);

}  // namespace tw::app
