#pragma once
// What the voice trigger keeps for the run: the start under way, the engine
// that listens, and the supervisor that stops, waits for and restarts it.
#include <memory>

#include "app/runtime/job.h"

namespace tw::voice {
class Engine;
}

namespace tw::app {

struct VoiceSupervisor;

struct VoiceState {
  // The device listing of a voice start still under way; startVoice and
  // stopVoice cancel it, so a listing that ends late starts nothing.
  Job start;
  std::shared_ptr<tw::voice::Engine> engine;
  // Stops, waits for and restarts the switched-on trigger (voice_supervisor.h).
  std::shared_ptr<VoiceSupervisor> supervisor;
};

}  // namespace tw::app
