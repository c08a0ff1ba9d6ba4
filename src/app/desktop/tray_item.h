#pragma once
// The tray item of the background mode: a StatusNotifierItem with its
// com.canonical.dbusmenu menu, spoken directly on the application's session
// connection. Main loop only.

namespace tw::app {

struct App;
struct TrayItem;

// The bus path of the item and of its menu.
inline constexpr const char* kTrayItemPath = "/StatusNotifierItem";
inline constexpr const char* kTrayMenuPath = "/MenuBar";

// Puts the item up while "Im Hintergrund weiterlaufen" is on and takes it
// down (its bus name released, its objects gone) when the setting is off.
// While no tray host's watcher (org.kde.StatusNotifierWatcher) is on the bus
// the item waits for one; a watcher that comes (again, as after a restart of
// Plasma's shell) gets the item registered. Called at start and whenever the
// setting changes; without an application object nothing happens.
void updateTrayItem(App& app);

// What the item shows may have changed: the voice label, the switch, the
// service's reachability, the screen. Hosts are told only what did change.
void trayStateChanged(App& app);

// Whether a tray shows the item: off with the setting (or without a session
// bus), no tray while no watcher took it, shown once one did.
enum class TrayPresence { Off, NoTray, Shown };
TrayPresence trayPresence(const App& app);

}  // namespace tw::app
