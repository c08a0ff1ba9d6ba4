// The voice trigger switch: the one engine of the run, starting and stopping
// it, and the events it sends shown in the top bar.
#include "app/voice_control/voice_switch.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/app.h"
#include "app/desktop/tray_item.h"
#include "app/runtime/screen_jobs.h"
#include "app/runtime/widgets.h"
#include "app/save_settings.h"
#include "app/service/clip.h"
#include "app/status_report.h"
#include "app/voice_control/voice_supervisor.h"
#include "core/config.h"

namespace tw::app {
namespace {

using tw::voice::Engine;
using tw::voice::Event;
using tw::voice::EventQueue;

// What the supervisor (voice_supervisor.h) may do to the switch.
void startForSupervisor(App& app) {
  startVoice(app);
}

constexpr VoiceTrigger kTrigger{voiceStarting, startForSupervisor, stopRecognizer, setVoiceLabel,
                                voiceGaveUp};

// The voice label carries exactly one of the two classes.
void showVoiceOn(App& app, bool on) {
  if (!app.shell.voiceStatus) return;
  removeStyleClass(app.shell.voiceStatus, on ? "voice-off" : "voice-on");
  addStyleClass(app.shell.voiceStatus, on ? "voice-on" : "voice-off");
  trayStateChanged(app);
}

void setVoiceText(App& app, std::string_view text) {
  if (!app.shell.voiceStatus) return;
  setLineText(app.shell.voiceStatus, text);
  if (app.hooks.afterStatusText) app.hooks.afterStatusText(app, app.shell.voiceStatus);
  trayStateChanged(app);
  if (app.triggers.changed) app.triggers.changed();
}

void setVoiceEnabled(App& app, bool on) {
  // Written only when it changes: a start with the switch already on (every
  // connect, every return of the microphone) leaves the settings file as it
  // is. Not being able to write it changes nothing for this run but the next
  // start; the status line says so.
  if (app.cfg.VoiceEnabled == on) return;
  app.cfg.VoiceEnabled = on;
  saveSettings(app);
}

// The event forwarder: reads the engine's queue for the rest of the run and
// hands each event to the main loop, one at a time: it takes the next event
// only once the main loop has taken the previous step. The queue's bound thus
// holds end to end: a recognizer that floods its output while the window is
// busy fills the 64 places, then its readers wait and its output backs up in
// its pipe, instead of piling up steps (and their texts) for the main loop.
// The engine's own Start and Stop run on the main loop and never wait on the
// queue, so this wait cannot deadlock against them.
//
// The engine lives as long as its App, which in the program is the whole run.
// A step that finds the engine gone belongs to an App that has ended (a test
// fixture), and one that finds the window gone to a run that is ending; both
// are dropped without touching anything.
void voiceLoop(App* app, std::shared_ptr<EventQueue> events, std::weak_ptr<Engine> engine) {
  struct Handover {
    std::mutex mu;
    std::condition_variable cv;
    bool taken = false;
  };
  auto handover = std::make_shared<Handover>();
  for (;;) {
    Event event = events->Pop();
    {
      std::lock_guard lock(handover->mu);
      handover->taken = false;
    }
    schedule([app, engine, handover, event = std::move(event)] {
      {
        std::lock_guard lock(handover->mu);
        handover->taken = true;
      }
      handover->cv.notify_one();
      // Without its window the run is ending: an event then shows nothing
      // and makes no clip.
      if (engine.expired() || !app->win) return;
      handleVoiceEvent(*app, event);
    });
    std::unique_lock lock(handover->mu);
    handover->cv.wait(lock, [&] { return handover->taken; });
  }
}

// The voice label after a failed start or a recognizer that gave up.
constexpr const char* kVoiceFailedText = "VOICE FEHLT";

void voiceFailed(App& app, const std::string& message) {
  setVoiceEnabled(app, false);
  setVoiceText(app, kVoiceFailedText);
  tellStatus(app, message, true);
}

// What the background half of a start hands back: the device it resolved
// and the run it started there, whose events wait for Release.
struct Started {
  tw::voice::Device device;
  std::uint64_t run = 0;
};

// The switch is on: the recognizer listens (its events now flow).
void switchedOn(App& app, std::uint64_t run) {
  app.voice.engine->Release(run);
  setVoiceEnabled(app, true);
  setVoiceText(app, "VOICE AKTIV");
  showVoiceOn(app, true);
}

// The second half of startVoice, on the main loop: the listing is done and
// the recognizer forked in the background, its events held until here, so
// the "VOICE AKTIV" set below always precedes the engine's first status
// event. A microphone that is only away (not plugged in, or its sound server
// gone for the moment) leaves the switch on to wait for it; every other
// failure turns it off.
void finishStart(App& app, const tw::Result<Started>& started) {
  if (started) {
    switchedOn(app, started->run);
    return;
  }
  const tw::Error& error = started.error();
  if (tw::voice::MissingDevice(error) ||
      (error.message == tw::voice::kNoMicrophone && soundServerAway(app))) {
    setVoiceEnabled(app, true);
    showVoiceOn(app, true);
    superviseVoice(app, kTrigger);
    waitForMicrophone(app);
    return;
  }
  voiceFailed(app, error.message);
}

// Calls off a start still under way: its listing is killed and it forks
// nothing; a result that still comes back is dropped.
void cancelStart(App& app) {
  app.voice.start.cancel();
  if (app.voice.supervisor && app.voice.supervisor->start) {
    app.voice.supervisor->start->Cancel();
    app.voice.supervisor->start.reset();
  }
}

}  // namespace

void createVoiceEngine(App& app, std::int64_t captureID, const std::string& captureName) {
  if (app.voice.engine) return;
  auto events = std::make_shared<EventQueue>(EventQueue::kDefaultCapacity);
  app.voice.engine = std::make_shared<Engine>(events, captureID, captureName);
  // A thread of its own rather than a background task: it never finishes, and
  // the tasks are the work a window waits for before it is idle.
  std::thread(voiceLoop, &app, std::move(events), std::weak_ptr<Engine>(app.voice.engine)).detach();
}

bool voiceStarting(const App& app) {
  return app.voice.start.pendingFor(app);
}

void toggleVoice(App& app) {
  if (app.cfg.VoiceEnabled || voiceStarting(app)) {
    stopVoice(app);
  } else {
    startVoice(app);
  }
}

void startVoice(App& app, std::function<void()> then) {
  if (!app.voice.engine) createVoiceEngine(app, app.cfg.VoiceCaptureID, app.cfg.VoiceDeviceName);
  superviseVoice(app, kTrigger);
  app.voice.engine->SetDevice(app.cfg.VoiceCaptureID, app.cfg.VoiceDeviceName);
  // A start still listing is superseded: its listing is killed, and its
  // result starts nothing.
  cancelStart(app);
  app.voice.supervisor->wait = VoiceWait::None;
  if (app.voice.engine->Running()) {
    // Already listening (a new shell after a reconnect): nothing to list.
    switchedOn(app, app.voice.engine->CurrentRun());
    if (then) then();
    return;
  }
  // The listing takes up to its deadline (a hanging recognizer: 5 s); the
  // window keeps working meanwhile and says what it is doing. The fork and
  // exec of the recognizer happen there too.
  setVoiceText(app, "VOICE STARTET …");
  App* a = &app;
  auto cancel = std::make_shared<tw::voice::Cancellation>();
  app.voice.supervisor->start = cancel;
  // Dropped when the user switches off or starts anew meanwhile (cancelled),
  // and when the screen it belonged to is gone (pairing, or a new connect,
  // which starts voice itself when the settings say so); a recognizer it
  // started then is stopped again.
  app.voice.start = runScreenJob(
      app, Scope::Root,
      [engine = app.voice.engine, cancel, name = app.cfg.VoiceDeviceName,
       id = app.cfg.VoiceCaptureID]() -> tw::Result<Started> {
        auto device = tw::voice::ResolveDevice(name, id, tw::voice::kListingDeadline, cancel.get());
        if (!device) return std::unexpected(device.error());
        auto run = engine->StartHeld(*device, *cancel);
        if (!run) return std::unexpected(run.error());
        return Started{*device, *run};
      },
      [a, then = std::move(then)](const tw::Result<Started>& started) {
        finishStart(*a, started);
        if (then) then();
      },
      [a](const tw::Result<Started>& started) {
        if (started && a->voice.engine->CurrentRun() == started->run) a->voice.engine->Stop();
      });
}

void stopVoice(App& app) {
  // A start still listing comes back to find itself cancelled.
  cancelStart(app);
  if (app.voice.engine) app.voice.engine->Stop();
  resetVoiceSupervisor(app);
  setVoiceEnabled(app, false);
  setVoiceText(app, "VOICE AUS");
  showVoiceOn(app, false);
}

void stopRecognizer(App& app) {
  cancelStart(app);
  if (app.voice.engine) app.voice.engine->Stop();
}

void setVoiceLabel(App& app, std::string_view text) {
  setVoiceText(app, text);
}

bool voiceHasFailed(const App& app) {
  return app.shell.voiceStatus &&
         std::string_view(gtk_label_get_text(GTK_LABEL(app.shell.voiceStatus))) == kVoiceFailedText;
}

bool voiceListening(const App& app) {
  return app.cfg.VoiceEnabled && app.voice.engine && app.voice.engine->Running() &&
         !voiceStarting(app);
}

void voiceGaveUp(App& app) {
  setVoiceEnabled(app, false);
  setVoiceText(app, kVoiceFailedText);
  showVoiceOn(app, false);
}

void handleVoiceEvent(App& app, const Event& event) {
  // Only events of the current run count: a killed recognizer's readers may
  // still deliver what they had read (after Stop, or after a restart on
  // another device), and the label and the status line must not show it.
  // The engine's own "VOICE AUS" belongs to no current run either; stopVoice
  // has set the label already.
  if (!app.voice.engine || event.Run == 0 || event.Run != app.voice.engine->CurrentRun()) return;
  if (event.Kind == "clip") {
    // A clip is made only while the switch is on.
    if (!app.cfg.VoiceEnabled) return;
    tellStatus(app, "Sprachbefehl erkannt · Clip wird erstellt", false);
    createClip(app, "voice");
  } else if (event.Kind == "error" && event.Ended) {
    if (app.cfg.VoiceEnabled) superviseVoice(app, kTrigger);
    recognizerEnded(app, event.Text);
  } else if (event.Kind == "error") {
    tellStatus(app, event.Text, true);
  } else if (event.Kind == "heard") {
    tellStatus(app, "GEHÖRT: " + event.Text, false);
  } else if (event.Kind == "status") {
    // Only the text: the label's colour follows the switch, not the recognizer.
    setVoiceText(app, event.Text);
  }
}

void endVoice(App& app) {
  cancelStart(app);
  // The recognizer also dies with the process on its own (it asked the kernel
  // for that); stopping it here ends it before anything else is torn down.
  if (app.voice.engine) app.voice.engine->Stop();
}

}  // namespace tw::app
