#pragma once
// The voice trigger switch of the top bar: the one recognizer engine of the
// run, starting and stopping it, and its events shown in the top bar.
//
// Everything here runs on the GTK main loop, except voiceLoop (the engine's
// event forwarder), which hands each event over with schedule().
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "voice/voice.h"

namespace tw::app {

struct App;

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
// True while the voice label says the last start failed or the recognizer
// gave up ("VOICE FEHLT"), until the next start or stop says otherwise.
bool voiceHasFailed(const App& app);
// True while the switch is on and its recognizer runs: the trigger listens.
// Not while a start still lists, the microphone is away or the start failed.
bool voiceListening(const App& app);
// The top-bar switch: off when on or starting, on otherwise.
void toggleVoice(App& app);
// Makes the one engine of the run and its event forwarder; once only.
void createVoiceEngine(App& app, std::int64_t captureID, const std::string& captureName);
// Shows one engine event; runs on the main loop.
void handleVoiceEvent(App& app, const tw::voice::Event& event);
// At program end: kills a running recognizer at once, without touching widgets.
void endVoice(App& app);

// Given to the supervisor (voice_supervisor.h), which decides when the switched-on trigger stops
// and starts again: stops the recognizer (and a start under way) but leaves the switch on; sets the
// voice label's text; turns the switch off after the recognizer kept ending by itself ("VOICE
// FEHLT").
void stopRecognizer(App& app);
void setVoiceLabel(App& app, std::string_view text);
void voiceGaveUp(App& app);

}  // namespace tw::app
