#include "app/voice_page.h"

namespace tw::app {

// The voice trigger is not built yet: these buttons do nothing so far.
void renderVoiceSettings(App& app) {
  (void)app;
}
void startVoice(App& app) {
  (void)app;
}
void stopVoice(App& app) {
  (void)app;
}

}  // namespace tw::app
