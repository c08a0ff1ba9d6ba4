// The Debian package as a user gets it: extracted into a temporary root, its
// desktop files checked by the validators, and the program started through
// its bin link against the stand-in service, in a desktop session of its own.
// scripts/test builds the package first and names it in TW_PACKAGE_DEB.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop.h"

using namespace tw::test;
namespace fs = std::filesystem;

namespace {

int run(const std::string& cmd) {
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

using Package = DesktopTest;

// Colours of the style sheet as the window shows them.
constexpr unsigned kWindowBackground = 0x060810;
constexpr unsigned kSidebar = 0x0a0d16;
// A panel (rgba(14,18,30,.94)) over the window's background, as cairo
// blends it (give or take a step of rounding).
constexpr unsigned kPanelOverBackground = 0x0d101d;

TEST_F(Package, ExtractedProgramStartsThroughItsLinkAndPairs) {
  const char* deb = std::getenv("TW_PACKAGE_DEB");
  if (!deb || !*deb) GTEST_SKIP() << "TW_PACKAGE_DEB is not set (scripts/test sets it)";
  const fs::path root = fs::path(desktop.dir()) / "root";
  ASSERT_EQ(run("dpkg-deb -x '" + std::string(deb) + "' '" + root.string() + "'"), 0);

  // The layout: the program with what it looks up beside itself, the links.
  const fs::path lib = root / "usr/lib/tidewhistle";
  for (const char* f : {"tidewhistle", "tidewhistle.png", "voice-setup"}) {
    EXPECT_TRUE(fs::is_regular_file(lib / f)) << f;
  }
  EXPECT_EQ(fs::read_symlink(root / "usr/bin/tidewhistle"), "../lib/tidewhistle/tidewhistle");
  EXPECT_EQ(fs::read_symlink(root / "usr/bin/tidewhistle-voice-setup"),
            "../lib/tidewhistle/voice-setup");
  const fs::path share = root / "usr/share";
  const std::string id = "example.tidewhistle.Desktop";
  for (const fs::path& p :
       {share / "applications" / (id + ".desktop"), share / "metainfo" / (id + ".metainfo.xml"),
        share / "dbus-1/services" / (id + ".service"),
        share / "icons/hicolor/scalable/apps" / (id + ".svg"),
        share / "icons/hicolor/48x48/apps" / (id + ".png"),
        share / "icons/hicolor/128x128/apps" / (id + ".png"),
        share / "icons/hicolor/256x256/apps" / (id + ".png")}) {
    EXPECT_TRUE(fs::is_regular_file(p)) << p;
  }
  // The service file starts the installed program, not the build's.
  EXPECT_NE(readFile((share / "dbus-1/services" / (id + ".service")).string())
                .find("Exec=/usr/bin/tidewhistle --gapplication-service"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(root / "usr/bin/tidewhistle-demo"));
  EXPECT_EQ(
      run("desktop-file-validate '" + (share / "applications" / (id + ".desktop")).string() + "'"),
      0);
  EXPECT_EQ(run("appstreamcli validate --no-net '" +
                (share / "metainfo" / (id + ".metainfo.xml")).string() + "' >/dev/null"),
            0);

  // The packaged program has no measurement hooks. (The title is in it, so
  // a missing `strings` cannot pass for a clean binary.)
  const std::string program = (lib / "tidewhistle").string();
  EXPECT_EQ(run("strings -a '" + program + "' | grep -q 'Tidewhistle Desktop'"), 0);
  EXPECT_NE(run("strings -a '" + program + "' | grep -q TIDEWHISTLE_BENCH"), 0);

  // Started through the link, against the stand-in service, no token yet.
  DemoService demo;
  const std::string requests = desktop.dir() + "/requests.log";
  ASSERT_TRUE(demo.start({"--log-requests", requests}));
  tw::core::Config cfg;
  cfg.BaseURL = demo.url;
  storeConfig(cfg);
  const std::string err = desktop.dir() + "/program.err";
  const pid_t pid = startProgramWith((root / "usr/bin/tidewhistle").string(), {}, {}, err);
  ASSERT_GT(pid, 0);
  unsigned long window = 0;
  ASSERT_TRUE(pumpUntil([&] { return (window = windowOfProcess(pid)) != 0; }, 60s))
      << readFile(err);
  EXPECT_EQ(windowTitle(window), "Tidewhistle Desktop 0.1.2 Alpha");
  // The icon beside the program, found through the link (it comes once
  // decoded, after the window).
  EXPECT_TRUE(pumpUntil([&] { return windowHasIcon(window, 256); }, 20s));

  // What the user sees, told apart by the style sheet's colours: the
  // pairing card (a panel over the window's background, its top padding
  // sampled) with no sidebar, then the shell's sidebar down the left.
  const Rect sidebarFoot{30, -60, 240, 30};
  const Rect cardTop{200, 144, 200, 10};
  auto pairingShown = [&] {
    return colourShare(window, sidebarFoot, kWindowBackground) > 0.9 &&
           colourShare(window, cardTop, kPanelOverBackground, 2) > 0.9;
  };
  auto shellShown = [&] { return colourShare(window, sidebarFoot, kSidebar) > 0.9; };
  ASSERT_TRUE(pumpUntil(pairingShown, 60s)) << readFile(err);
  EXPECT_FALSE(shellShown());

  // The user types the pairing code into the focused entry and presses Enter.
  ASSERT_TRUE(typeInto(window, demo.code));
  ASSERT_TRUE(pumpUntil(shellShown, 60s)) << readFile(err);
  EXPECT_NE(readFile(requests).find("action=redeem"), std::string::npos);
  // The overview is asked for once the shell is there.
  EXPECT_TRUE(
      pumpUntil([&] { return readFile(requests).find("action=section") != std::string::npos; }));
  EXPECT_NE(readFile(home.configFile().string()).find("\"token\": \"twgcm1:"), std::string::npos);

  ASSERT_TRUE(sendCloseRequest(pid));
  EXPECT_EQ(waitExit(pid, 30s), 0);
}

}  // namespace
