// The pauses before a recognizer that ended by itself is started again.
#include "voice/restart.h"

#include <gtest/gtest.h>

namespace tw::voice {
namespace {

using namespace std::chrono_literals;
using Pause = std::optional<std::chrono::milliseconds>;

TEST(RestartPolicy, DoublesThePauseAndGivesUpAtTheFifthEndWithinTwoMinutes) {
  RestartPolicy policy;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_EQ(policy.Ended(t0), Pause(1s));
  EXPECT_EQ(policy.Ended(t0 + 10s), Pause(2s));
  EXPECT_EQ(policy.Ended(t0 + 20s), Pause(4s));
  EXPECT_EQ(policy.Ended(t0 + 30s), Pause(8s));
  EXPECT_EQ(policy.Ended(t0 + 119s), std::nullopt);
}

TEST(RestartPolicy, EndsOlderThanTwoMinutesNoLongerCount) {
  RestartPolicy policy;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  for (auto at : {0s, 1s, 2s, 3s}) policy.Ended(t0 + at);
  // The first two ends are more than two minutes old by now.
  EXPECT_EQ(policy.Ended(t0 + 121s + 500ms), Pause(4s));
  policy.Reset();
  EXPECT_EQ(policy.Ended(t0 + 122s), Pause(1s));
}

}  // namespace
}  // namespace tw::voice
