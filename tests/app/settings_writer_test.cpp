// The settings writer: saves handed over in quick succession end with the
// newest in the file, every caller hears the outcome on the main loop, and a
// failed write is reported to the callers whose copy it carried.
#include "app/runtime/settings_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "harness.h"

using namespace tw::test;

namespace {

TEST(SettingsWriter, TheNewestCopyEndsInTheFileAndEveryCallerHearsTheOutcome) {
  initGtk();
  ConfigHome home;
  constexpr int kSaves = 40;
  std::vector<int> outcomes;  // 1 written, 0 failed, per caller in the order heard
  for (int i = 0; i < kSaves; ++i) {
    tw::core::Config cfg;
    cfg.BaseURL = "https://svc.example";
    cfg.Token = "tok";
    cfg.VoiceCaptureID = i;
    cfg.VoiceDeviceName = "Mikro " + std::to_string(i);
    tw::app::writeSettings(cfg, [&](const tw::Result<void>& s) { outcomes.push_back(s ? 1 : 0); });
  }
  ASSERT_TRUE(pumpUntil([&] { return outcomes.size() == kSaves; })) << outcomes.size();
  EXPECT_EQ(outcomes, std::vector<int>(kSaves, 1));
  const tw::core::Config stored = writtenSettings();
  EXPECT_EQ(stored.VoiceCaptureID, kSaves - 1);
  EXPECT_EQ(stored.VoiceDeviceName, "Mikro " + std::to_string(kSaves - 1));
  EXPECT_EQ(stored.Token, "tok");

  // A file where the settings folder belongs: the write fails and says why.
  std::filesystem::remove_all(home.dir() / "config" / "tidewhistle-desktop");
  std::ofstream(home.dir() / "config" / "tidewhistle-desktop") << "kein Ordner";
  std::string why;
  bool heard = false;
  tw::app::writeSettings(tw::core::Config{}, [&](const tw::Result<void>& s) {
    heard = true;
    if (!s) why = s.error().message;
  });
  ASSERT_TRUE(pumpUntil([&] { return heard; }));
  EXPECT_TRUE(why.starts_with((home.dir() / "config" / "tidewhistle-desktop").string() + ": "))
      << why;
}

}  // namespace
