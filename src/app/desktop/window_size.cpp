// The window's size at its first showing.
#include "app/desktop/window_size.h"

#include <algorithm>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace tw::app {
namespace {

// The monitor the window is expected to open on. On X11 that is where the
// pointer is: the window managers place a new window on the monitor the
// user is working on. Wayland tells a client nothing about the pointer
// outside its windows; there, the primary monitor or else the first.
GdkMonitor* openingMonitor(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
      int x = 0;
      int y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      if (GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y)) return m;
    }
  }
#endif
  if (GdkMonitor* m = gdk_display_get_primary_monitor(display)) return m;
  return gdk_display_get_monitor(display, 0);
}

}  // namespace

WindowSize fittingSize(GdkDisplay* display, WindowSize wanted) {
  GdkMonitor* monitor = display ? openingMonitor(display) : nullptr;
  if (!monitor) return wanted;
  GdkRectangle whole{};
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &whole);
  gdk_monitor_get_workarea(monitor, &area);
  int height = area.height - kFrameHeight;
  // A work area as large as the monitor says nothing about panels: so it is
  // on Wayland, and on X11 without a window manager that publishes it. A
  // panel is assumed then (GNOME's top bar, Plasma's panel at the bottom).
  if (area.width >= whole.width && area.height >= whole.height) height -= kPanelHeight;
  const int width = area.width - kFrameWidth;
  return {std::clamp(width, 1, wanted.width), std::clamp(height, 1, wanted.height)};
}

}  // namespace tw::app
