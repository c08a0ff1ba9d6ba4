// When the switched-on voice trigger stops, waits and starts again.
#include "app/voice_control/voice_supervisor.h"

#include <algorithm>
#include <chrono>

#include "app/app.h"
#include "app/desktop/resume_watch.h"
#include "app/status_report.h"
#include "app/voice_control/sound_watch.h"

namespace tw::app {
namespace {

using namespace std::chrono_literals;

// After a resume the sound server needs a moment to bring its devices and
// streams back; the check waits that long.
constexpr auto kResumeSettle = 2s;
// A start that found the microphone missing while the server already shows
// it (the listing ran just before it came), or a stream that ended while its
// microphone stayed: look again after this long.
constexpr auto kRecheck = 1s;
// A listing that keeps missing a microphone the server shows (a recognizer
// that cannot open that server, a name it spells otherwise) is not run every
// second for the rest of the stream: each further look waits twice as long,
// up to 64 s (six doublings).
constexpr unsigned kMostDoublings = 6;

std::chrono::seconds recheckPause(unsigned rechecks) {
  return kRecheck * (1U << std::min(rechecks, kMostDoublings));
}

bool listening(const App& app) {
  return (app.voice.engine && app.voice.engine->Running()) ||
         app.voice.supervisor->trigger.starting(app);
}

void cancelTimer(VoiceSupervisor& g) {
  if (g.timer != 0) g_source_remove(g.timer);
  g.timer = 0;
}

void startAgain(App& app) {
  VoiceSupervisor& g = *app.voice.supervisor;
  cancelTimer(g);
  g.wait = VoiceWait::None;
  g.trigger.start(app);
}

bool waiting(const VoiceSupervisor& g) {
  return g.wait == VoiceWait::Missing || g.wait == VoiceWait::Disconnected;
}

bool microphoneThere(const App& app);

// Starts again after a pause: a restart after the recognizer ended always; a
// trigger waiting for its microphone only if it still waits then and the
// microphone is (still) there.
void startAfter(App& app, std::chrono::milliseconds pause) {
  VoiceSupervisor& g = *app.voice.supervisor;
  cancelTimer(g);
  g.timer = g_timeout_add(
      static_cast<guint>(pause.count()),
      [](gpointer data) -> gboolean {
        auto* a = static_cast<App*>(data);
        VoiceSupervisor& supervisor = *a->voice.supervisor;
        supervisor.timer = 0;
        const bool due =
            supervisor.wait == VoiceWait::Restart || (waiting(supervisor) && microphoneThere(*a));
        if (a->cfg.VoiceEnabled && due) startAgain(*a);
        return G_SOURCE_REMOVE;
      },
      &app);
}

bool microphoneThere(const App& app) {
  const VoiceSupervisor& g = *app.voice.supervisor;
  return g.sound && g.sound->Up() && g.sound->HasSource(microphoneName(app));
}

// The microphone or the server went away: no recognizer runs deaf; the
// switch stays on and waits for the microphone.
void disconnect(App& app) {
  VoiceSupervisor& g = *app.voice.supervisor;
  g.trigger.stopRecognizer(app);
  cancelTimer(g);
  g.seenStream = 0;
  g.wait = VoiceWait::Disconnected;
  g.trigger.setLabel(app, "MIKROFON GETRENNT · " + microphoneName(app));
  // Only the stream went (the server ended it, or it was lost over a
  // suspend) and the microphone is still there: listen again shortly.
  if (microphoneThere(app)) startAfter(app, kRecheck);
}

void soundChanged(App& app, const SoundChange& change) {
  VoiceSupervisor& g = *app.voice.supervisor;
  using Kind = SoundChange::Kind;
  const bool firstSight = change.kind == Kind::ServerUp && !g.serverSeen;
  if (change.kind == Kind::ServerUp) g.serverSeen = true;
  if (!app.cfg.VoiceEnabled || !app.voice.engine) return;
  const pid_t recognizer = app.voice.engine->RecognizerPid();
  switch (change.kind) {
    case Kind::StreamAdded:
      if (change.pid != 0 && change.pid == recognizer) {
        g.seenStream = recognizer;
        g.rechecks = 0;
      }
      break;
    case Kind::StreamRemoved:
      if (change.pid != 0 && change.pid == g.seenStream && change.pid == recognizer)
        disconnect(app);
      break;
    case Kind::SourceRemoved:
      if (listening(app) && change.source == microphoneName(app) &&
          !g.sound->HasSource(change.source))
        disconnect(app);
      break;
    case Kind::ServerDown:
      if (listening(app)) disconnect(app);
      break;
    case Kind::ServerUp:
      // The first listing brings streams that were there before it.
      if (recognizer != 0 && g.sound->HasStreamOf(recognizer)) g.seenStream = recognizer;
      // The watch came up only after the first start had found the
      // microphone missing (libpulse loads in the background): that start
      // looks again as it would have with the watch up. The server is no
      // news here, a microphone it has is no return.
      if (firstSight && g.wait == VoiceWait::Missing) {
        if (g.timer == 0 && microphoneThere(app)) startAfter(app, recheckPause(g.rechecks++));
        break;
      }
      [[fallthrough]];
    case Kind::SourceAdded:
      // Another device coming is no news for a microphone that is there.
      if (change.kind == Kind::SourceAdded && change.source != microphoneName(app)) break;
      if (waiting(g) && microphoneThere(app)) {
        g.rechecks = 0;
        startAgain(app);
      }
      break;
  }
}

// After a resume: a recognizer without its stream is deaf; a waiting trigger
// may find its microphone back.
void checkAfterResume(App& app) {
  VoiceSupervisor& g = *app.voice.supervisor;
  if (!app.cfg.VoiceEnabled || !app.voice.engine || !g.sound || !g.sound->Up()) return;
  if (app.voice.engine->Running() && !g.sound->HasStreamOf(app.voice.engine->RecognizerPid()))
    disconnect(app);
  if (waiting(g) && microphoneThere(app)) startAgain(app);
}

}  // namespace

VoiceSupervisor::VoiceSupervisor(App& a, VoiceTrigger t) : app(a), trigger(t) {}

VoiceSupervisor::~VoiceSupervisor() {
  cancelTimer(*this);
  if (resumeTimer != 0) g_source_remove(resumeTimer);
  if (app.resume) app.resume->Forget(resumeListener);
}

void superviseVoice(App& app, const VoiceTrigger& trigger) {
  if (app.voice.supervisor) return;
  app.voice.supervisor = std::make_shared<VoiceSupervisor>(app, trigger);
  App* a = &app;
  app.voice.supervisor->sound =
      std::make_unique<SoundWatch>([a](const SoundChange& change) { soundChanged(*a, change); });
  app.voice.supervisor->resumeListener = resumeWatch(app).Listen([a] {
    VoiceSupervisor& g = *a->voice.supervisor;
    if (g.resumeTimer != 0) g_source_remove(g.resumeTimer);
    g.resumeTimer = g_timeout_add_seconds(
        static_cast<guint>(kResumeSettle.count()),
        [](gpointer data) -> gboolean {
          auto* app = static_cast<App*>(data);
          app->voice.supervisor->resumeTimer = 0;
          checkAfterResume(*app);
          return G_SOURCE_REMOVE;
        },
        a);
  });
}

void resetVoiceSupervisor(App& app) {
  if (!app.voice.supervisor) return;
  VoiceSupervisor& g = *app.voice.supervisor;
  cancelTimer(g);
  g.wait = VoiceWait::None;
  g.seenStream = 0;
  g.rechecks = 0;
  g.restarts.Reset();
}

void waitForMicrophone(App& app) {
  VoiceSupervisor& g = *app.voice.supervisor;
  g.wait = VoiceWait::Missing;
  g.trigger.setLabel(app, "MIKROFON FEHLT · " + microphoneName(app));
  if (microphoneThere(app)) startAfter(app, recheckPause(g.rechecks++));
}

bool soundServerAway(const App& app) {
  const auto& g = app.voice.supervisor;
  return g && g->serverSeen && g->sound && !g->sound->Up();
}

void recognizerEnded(App& app, const std::string& report) {
  tellStatus(app, report, true);
  if (!app.cfg.VoiceEnabled) return;
  VoiceSupervisor& g = *app.voice.supervisor;
  auto pause = g.restarts.Ended(std::chrono::steady_clock::now());
  if (!pause) {
    g.trigger.gaveUp(app);
    return;
  }
  g.wait = VoiceWait::Restart;
  startAfter(app, *pause);
}

std::string microphoneName(const App& app) {
  if (!app.cfg.VoiceDeviceName.empty() || !app.voice.engine) return app.cfg.VoiceDeviceName;
  return app.voice.engine->CaptureName();
}

}  // namespace tw::app
