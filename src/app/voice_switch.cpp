// The voice trigger switch: the one engine of the run, starting and stopping
// it, and the events it sends shown in the top bar.
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/bridge.h"
#include "app/voice_page.h"
#include "core/config.h"

namespace tw::app {
namespace {

using tw::voice::Engine;
using tw::voice::Event;
using tw::voice::EventQueue;

// The voice label carries exactly one of the two classes.
void showVoiceOn(App& app, bool on) {
  if (!app.voiceStatus) return;
  uncls(app.voiceStatus, on ? "voice-off" : "voice-on");
  cls(app.voiceStatus, on ? "voice-on" : "voice-off");
}

void setVoiceText(App& app, std::string_view text) {
  if (!app.voiceStatus) return;
  setText(app.voiceStatus, text);
  if (app.afterStatusText) app.afterStatusText(app, app.voiceStatus);
}

void setVoiceEnabled(App& app, bool on) {
  app.cfg.VoiceEnabled = on;
  // Not being able to write the settings file changes nothing for this run.
  (void)tw::core::SaveConfig(app.cfg);
}

// The event forwarder: reads the engine's queue for the rest of the run and
// hands each event to the main loop. It must never stall, or the recognizer's
// readers stall behind the full queue; schedule() does not wait for the main
// loop, so that holds even while startVoice blocks it.
//
// The engine lives as long as its App, which in the program is the whole run.
// A step that finds the engine gone belongs to an App that has ended (a test
// fixture) and is dropped without touching it.
void voiceLoop(App* app, std::shared_ptr<EventQueue> events, std::weak_ptr<Engine> engine) {
  for (;;) {
    Event event = events->Pop();
    schedule([app, engine, event = std::move(event)] {
      if (engine.expired()) return;
      handleVoiceEvent(*app, event);
    });
  }
}

}  // namespace

void createVoiceEngine(App& app, std::int64_t captureID, const std::string& captureName) {
  if (app.voice) return;
  auto events = std::make_shared<EventQueue>(EventQueue::kDefaultCapacity);
  app.voice = std::make_shared<Engine>(events, captureID, captureName);
  // A thread of its own rather than a background task: it never finishes, and
  // the tasks are the work a window waits for before it is idle.
  std::thread(voiceLoop, &app, std::move(events), std::weak_ptr<Engine>(app.voice)).detach();
}

void startVoice(App& app) {
  if (!app.voice) createVoiceEngine(app, app.cfg.VoiceCaptureID, app.cfg.VoiceDeviceName);
  app.voice->SetDevice(app.cfg.VoiceCaptureID, app.cfg.VoiceDeviceName);
  // Lists the devices first: the window waits for that, a few seconds at most.
  auto started = app.voice->Start();
  if (!started) {
    setVoiceEnabled(app, false);
    setVoiceText(app, "VOICE FEHLT");
    toast(app, started.error().message, true);
    return;
  }
  setVoiceEnabled(app, true);
  setVoiceText(app, "VOICE AKTIV");
  showVoiceOn(app, true);
}

void stopVoice(App& app) {
  if (app.voice) app.voice->Stop();
  setVoiceEnabled(app, false);
  setVoiceText(app, "VOICE AUS");
  showVoiceOn(app, false);
}

void handleVoiceEvent(App& app, const Event& event) {
  if (event.Kind == "clip") {
    toast(app, "Sprachbefehl erkannt · Clip wird erstellt", false);
    createClip(app, "voice");
  } else if (event.Kind == "error") {
    toast(app, event.Text, true);
  } else if (event.Kind == "heard") {
    toast(app, "GEHÖRT: " + event.Text, false);
  } else if (event.Kind == "status") {
    // Only the text: the label's colour follows the switch, not the recognizer.
    setVoiceText(app, event.Text);
  }
}

void endVoice(App& app) {
  // The recognizer also dies with the process on its own (it asked the kernel
  // for that); stopping it here ends it before anything else is torn down.
  if (app.voice) app.voice->Stop();
}

}  // namespace tw::app
