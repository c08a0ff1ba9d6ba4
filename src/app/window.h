#pragma once
// The window itself: making it (init), its style sheet, icon and keyboard
// shortcuts, the swap of its root screen, and what its end leaves behind.
// Main loop only.
#include <gtk/gtk.h>

#include "app/app.h"
#include "app/screens/root_screen.h"

namespace tw::app {

inline constexpr const char* kWindowTitle = "Tidewhistle Desktop 0.1.2 Alpha";
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 800;

// Makes the window and its first screen: the connect flow with a stored
// token, the pairing screen without.
void init(App& app);
// Loads the style sheet for the screen. Its rules reach only widgets inside
// one marked with kStyleScope (each root screen is), so that what GTK draws
// itself, the header bar on Wayland and its dialogs, keeps the desktop's look.
void applyCSS();
// The compiled-in application style sheet.
const char* styleSheet();

}  // namespace tw::app
