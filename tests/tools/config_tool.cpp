// A second process for the settings tests: saves or checks the configuration
// found through HOME / XDG_CONFIG_HOME, with the token taken from
// TW_TOOL_TOKEN so that it never shows up in a command line.
//   config_tool save    SaveConfig with that token; exit 0 on success
//   config_tool check   exit 0 when LoadConfig gives that token and no error
#include <cstdlib>
#include <string_view>

#include "core/config.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* token = std::getenv("TW_TOOL_TOKEN");
  if (!token) return 2;
  std::string_view mode = argv[1];
  if (mode == "save") {
    tw::core::Config cfg;
    cfg.Token = token;
    return tw::core::SaveConfig(cfg) ? 0 : 1;
  }
  if (mode == "check") {
    auto loaded = tw::core::LoadConfig();
    return !loaded.error && loaded.config.Token == token ? 0 : 1;
  }
  return 2;
}
