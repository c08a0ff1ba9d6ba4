#pragma once
// The window's size at its first showing: the program's own 1280 × 800, or
// less where the screen it opens on has not that much room.
#include <gtk/gtk.h>

namespace tw::app {

// Room kept free around the window's content on the monitor's work area: a
// title bar and borders that the desktop draws (or that GTK draws itself,
// as on Wayland), and a panel where the work area does not tell of one.
inline constexpr int kFrameWidth = 16;
inline constexpr int kFrameHeight = 48;
inline constexpr int kPanelHeight = 48;

struct WindowSize {
  int width;
  int height;
};

// The default size for a window of this display: the wanted size, or the work
// area of the monitor the window is expected to open on less the frame,
// whichever is smaller in each direction.
WindowSize fittingSize(GdkDisplay* display, WindowSize wanted);

}  // namespace tw::app
