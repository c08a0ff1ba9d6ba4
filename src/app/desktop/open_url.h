#pragma once
// Opening a link in the user's browser, through the desktop's opener.
#include <string_view>

namespace tw::app {

// Hands an http: or https: link to the desktop's opener; any other link does
// nothing. Never waits for the opener.
void openURL(std::string_view link);

}  // namespace tw::app
