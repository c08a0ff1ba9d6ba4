#pragma once
// The microphone page and the voice trigger switch of the top bar.
#include "app/app.h"

namespace tw::app {

void renderVoiceSettings(App& app);
void startVoice(App& app);
void stopVoice(App& app);

}  // namespace tw::app
