#pragma once
// The clip key through the desktop portal's GlobalShortcuts interface: one
// shortcut, "clip", in a session the program keeps for as long as the portal
// runs; the desktop asks the user for the key and keeps the choice. Main loop
// only.
#include <string>

namespace tw::app {

struct App;
struct ShortcutPortal;
struct TriggerState;

// What the microphone page shows of the clip key.
struct ClipShortcut {
  // A GlobalShortcuts portal gave this run a session: the key can be bound.
  bool session = false;
  // The desktop holds the clip shortcut in that session (it listed it, or
  // said it bound it).
  bool bound = false;
  // The version of the portal's interface; 0 without one. From 2 on the
  // portal can open the desktop's settings of its shortcuts.
  unsigned version = 0;
  // What the desktop says triggers it ("Ctrl+Alt+C"); empty while it has none.
  std::string trigger;
};

// The portal client of the run, made once the program has connected, in
// every kind of start (shown, hidden, --background, an action's): it follows
// the portal's bus name and, each time the portal appears, registers the
// program's app id with the portal's registry (where the portal offers one
// and the program is not sandboxed), reads the interface's version, makes a
// session that names the clip shortcut (CreateSession's "shortcuts" option,
// which is all some desktops bind from) and lists what the desktop holds
// (ListShortcuts). Only when "clip" is not among it does it ask the desktop
// to bind it (BindShortcuts), once per session: while the window is shown
// and has the focus, as that may open the desktop's dialog or settings, or,
// in any start, once the desktop has held the key for the program before
// (the settings remember it), as a desktop that binds per session answers
// then without a dialog. Each activation runs the
// application's "clip" action, as any other shortcut does. A portal that is
// missing, refuses or fails leaves the key unbound (a line in the log says
// why); a portal that goes away takes the session with it. Nothing waits for
// an answer.
void startClipShortcut(App& app);

// The clip key as the portal last reported it.
const ClipShortcut& clipShortcut(const TriggerState& triggers);

// The user's "Tastenkürzel festlegen" / "Tastenkürzel ändern": the desktop's
// dialog (BindShortcuts) or, from version 2 on and with the key bound, its
// shortcut settings (ConfigureShortcuts). Nothing without a session.
void chooseClipShortcut(App& app);

}  // namespace tw::app
