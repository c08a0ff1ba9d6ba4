#pragma once
// Keeps the voice trigger honest while it is switched on: watches the sound
// server (sound_watch.h) and the machine's resume (resume_watch.h), stops a
// recognizer whose microphone or server went away instead of leaving it
// deaf, starts it again once the chosen microphone is back, and starts a
// recognizer that ended by itself again after a pause (voice/restart.h).
//
// Main loop only. voice_switch.h owns starting and stopping and hands the
// supervisor what it may do to the trigger (VoiceTrigger); this file only
// decides when.
#include <glib.h>

#include <memory>
#include <string>
#include <string_view>

#include "voice/restart.h"
#include "voice/voice.h"

namespace tw::app {

struct App;
class SoundWatch;
struct SoundChange;

// What the switched-on trigger waits for, if anything.
enum class VoiceWait {
  None,          // listening, starting or off
  Missing,       // the chosen microphone was not there at the start
  Disconnected,  // the microphone or the server went away while listening
  Restart,       // a pause before starting a recognizer that ended by itself
};

// What the supervisor may do to the trigger, given by the switch that owns
// it (voice_switch.cpp), so that neither file needs the other's header.
struct VoiceTrigger {
  // A start is listing the devices for the current screen.
  bool (*starting)(const App&);
  // Starts the recognizer, as turning the switch on does.
  void (*start)(App&);
  // Stops the recognizer (and a start under way) but leaves the switch on.
  void (*stopRecognizer)(App&);
  // Sets the voice label's text.
  void (*setLabel)(App&, std::string_view);
  // Turns the switch off after the recognizer kept ending ("VOICE FEHLT").
  void (*gaveUp)(App&);
};

struct VoiceSupervisor {
  VoiceSupervisor(App& app, VoiceTrigger trigger);
  ~VoiceSupervisor();
  VoiceSupervisor(const VoiceSupervisor&) = delete;
  VoiceSupervisor& operator=(const VoiceSupervisor&) = delete;

  App& app;
  VoiceTrigger trigger;
  VoiceWait wait = VoiceWait::None;
  // The cancellation of the start under way (its listing and its fork).
  std::shared_ptr<tw::voice::Cancellation> start;
  tw::voice::RestartPolicy restarts;
  // The recognizer whose record stream the sound server has shown.
  pid_t seenStream = 0;
  // The sound server has been reachable at some point of this run.
  bool serverSeen = false;
  // Looks at a microphone that the server shows but the listing did not
  // find, since the recognizer last recorded or the microphone came back.
  unsigned rechecks = 0;
  guint timer = 0;        // a pending restart or recheck
  guint resumeTimer = 0;  // the check shortly after a resume
  std::unique_ptr<SoundWatch> sound;
  unsigned resumeListener = 0;  // on app.resume
};

// Makes the supervisor of the run (once), with its watches. The switch calls
// it before each of the calls below that needs one.
void superviseVoice(App& app, const VoiceTrigger& trigger);
// The switch was turned off: nothing is waited for any more.
void resetVoiceSupervisor(App& app);
// A start found the chosen microphone missing, or no sound server: the
// switch stays on and the trigger waits for the microphone.
void waitForMicrophone(App& app);
// True when a start that listed no microphone met a sound server that is
// known to be gone for the moment (it was there before).
bool soundServerAway(const App& app);
// The recognizer ended by itself, with its end report: started again after a
// pause, or, after too many ends, the switch goes off with "VOICE FEHLT".
void recognizerEnded(App& app, const std::string& report);
// The name the voice label shows for the chosen microphone.
std::string microphoneName(const App& app);

}  // namespace tw::app
