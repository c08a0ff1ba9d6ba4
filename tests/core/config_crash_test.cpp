// A save killed at any moment leaves either the old settings or the new ones,
// never a broken file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <random>
#include <string>

#include "core/config.h"
#include "core/secure.h"
#include "settings_fixture.h"

namespace tw::core {
namespace {

Config withToken(std::string token) {
  Config cfg;
  cfg.Token = std::move(token);
  return cfg;
}

using ConfigCrash = tw::test::SettingsTest;

TEST_F(ConfigCrash, KilledSaverLeavesOldOrNewToken) {
  const std::string oldToken = "old-token-0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string newToken = "new-token-fedcba9876543210fedcba9876543210fedcba9876543210";
  ASSERT_TRUE(SaveConfig(withToken(oldToken)));

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  // Long enough for several saves (each a few fsyncs), short enough to land
  // inside the first one now and then.
  std::uniform_int_distribution<useconds_t> delay(0, 4000);
  constexpr int rounds = 300;
  int childSaves = 0;
  for (int round = 0; round < rounds; ++round) {
    // The child reports each finished save here.
    int done[2];
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(done[0]);
      ::fcntl(done[1], F_SETFL, O_NONBLOCK);
      // Alternates new, old, new, ... with a growing number, until killed.
      for (std::int64_t k = 0;; ++k) {
        Config cfg = withToken(k % 2 == 0 ? newToken : oldToken);
        cfg.VoiceCaptureID = k;
        if (SaveConfig(cfg)) (void)!::write(done[1], "s", 1);
      }
    }
    ::close(done[1]);
    // Every other round waits for a finished save before the random delay,
    // so that kills land after saves however slow a busy machine makes them.
    if (round % 2 == 1) {
      pollfd p{done[0], POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 30000), 1) << "no save finished within 30 s";
    }
    ::usleep(delay(rng));
    ::kill(pid, SIGKILL);
    ::close(done[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    auto loaded = LoadConfig();
    ASSERT_FALSE(loaded.error) << "round " << round << " seed " << seed << ": "
                               << loaded.error->message;
    const std::string& token = loaded.config.Token;
    ASSERT_TRUE(token == oldToken || token == newToken) << "round " << round << " seed " << seed;
    // The token and the number come from the same save.
    if (loaded.config.VoiceCaptureID >= 0) {
      ++childSaves;
      EXPECT_EQ(token, loaded.config.VoiceCaptureID % 2 == 0 ? newToken : oldToken);
    }
  }
  EXPECT_EQ(tw::test::readFile(keyFile()).size(), kKeySize);

  // Kills inside a write leave their temporary file behind; they never
  // stand in for the settings file.
  int leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir())) {
    if (e.path().filename().string().starts_with(".desktop.json.")) ++leftovers;
  }
  std::cout << "[ crash    ] " << rounds << " kills, " << childSaves << " with a finished save, "
            << leftovers << " cut inside a write (seed " << seed << ")\n";
  // Without a single finished save the loop would prove nothing.
  EXPECT_GT(childSaves, 0);
}

}  // namespace
}  // namespace tw::core
