#pragma once
// The desktop's activation token for showing the window: what the start or
// the click that asks for the window carried (application.h,
// notifications.h, tray_item.h), handed to the next showWindow
// (background_mode.h).
#include <cstdint>
#include <string>

namespace tw::app {

struct ActivationState {
  // Empty while no request for the window carried one. Good until `until`
  // (g_get_monotonic_time), see offerActivationToken.
  std::string token;
  std::int64_t until = 0;
  // The subscription to the notification server's click tokens; 0 before the
  // first notification to a freedesktop server.
  unsigned tokenWatch = 0;
};

}  // namespace tw::app
