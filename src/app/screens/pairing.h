#pragma once
// The pairing screen: a code from the web dashboard becomes the stored token.

namespace tw::app {

struct App;

void renderPairing(App& app);

}  // namespace tw::app
