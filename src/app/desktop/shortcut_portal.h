#pragma once
// The clip key through the desktop portal's GlobalShortcuts interface: one
// shortcut, "clip", bound once per run; the desktop asks the user for the key
// and keeps the choice. Main loop only.
#include <functional>
#include <memory>
#include <string>

namespace tw::app {

struct App;
struct ShortcutPortal;

// What the microphone page shows of the clip key.
struct ClipShortcut {
  // The portal holds the shortcut for this run.
  bool bound = false;
  // The version of the portal's interface; 0 without one. From 2 on the
  // portal can open the desktop's settings of its shortcuts.
  unsigned version = 0;
  // What the desktop says triggers it ("Ctrl+Alt+C"); empty while it has none.
  std::string trigger;
};

// Binds the clip key once per run, on the first activation of the shell:
// reads the interface's version, makes a session (CreateSession) and binds
// the shortcut (BindShortcuts, preferred trigger CTRL+ALT+C), each answered
// through its Request's Response. Its activation then runs the application's
// "clip" action, as any other shortcut does. A portal that is missing,
// refuses or fails leaves everything as it is (a line in the log says why).
// Nothing waits for an answer.
void bindClipShortcut(App& app);

// The clip key as the portal last reported it.
const ClipShortcut& clipShortcut(const App& app);

// Calls changed() whenever clipShortcut changes; replaces an earlier
// listener. The listener is dropped with the run.
void onClipShortcutChange(App& app, std::function<void()> changed);

// Asks the desktop to show its settings for the program's shortcuts
// (ConfigureShortcuts, version 2 and later); nothing happens otherwise.
void configureClipShortcut(App& app);

// The portal client's end, for App's record (it holds the client).
struct ShortcutPortalDeleter {
  void operator()(ShortcutPortal* portal) const;
};
using ShortcutPortalPtr = std::unique_ptr<ShortcutPortal, ShortcutPortalDeleter>;

}  // namespace tw::app
