#pragma once
// What the background mode (background_mode.h) keeps for the run: how the
// program was started and whether it holds itself while the window is hidden.
#include <string>

namespace tw::app {

struct BackgroundState {
  // A start with --background (or by an action) that has not shown the window yet.
  bool startedHidden = false;
  // The application's own hold while the window is hidden.
  bool held = false;
  // Whether this run has said that it runs on with the window hidden.
  bool toldHidden = false;
  // D-Bus started the program for an action, and that action ("clip" or
  // "voice") until it has run once the shell is up.
  bool actionStart = false;
  std::string startAction;
};

}  // namespace tw::app
