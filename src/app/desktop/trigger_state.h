#pragma once
// The desktop's ways to make a clip that live beside the window: the tray
// item and the clip key through the portal, and the tell-tale the microphone
// page's CLIP-AUSLÖSER block listens to. Only their handles: the parts
// themselves are tray_item.h and shortcut_portal.h.
#include <functional>
#include <memory>

namespace tw::app {

struct TrayItem;
struct ShortcutPortal;

// Their ends, for the record that holds them.
struct TrayItemDeleter {
  void operator()(TrayItem* item) const;
};
using TrayItemPtr = std::unique_ptr<TrayItem, TrayItemDeleter>;
struct ShortcutPortalDeleter {
  void operator()(ShortcutPortal* portal) const;
};
using ShortcutPortalPtr = std::unique_ptr<ShortcutPortal, ShortcutPortalDeleter>;

struct TriggerState {
  // The tray item while "Im Hintergrund weiterlaufen" is on (tray_item.h).
  TrayItemPtr tray;
  // The clip key through the desktop's portal (shortcut_portal.h).
  ShortcutPortalPtr portal;
  // Set by the microphone page's CLIP-AUSLÖSER block while it stands; called
  // by the parts whose state it shows (the portal's key, the tray item, the
  // voice label) whenever that state changes.
  std::function<void()> changed;
};

}  // namespace tw::app
