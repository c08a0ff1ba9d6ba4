// locate, ListDevices and ResolveDevice against the stand-in recognizer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/fake_whisper.h"
#include "voice/internal.h"
#include "voice/voice.h"

namespace tw::voice {
namespace {

using tw::test::FakeWhisper;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::vector<Device> devs(std::initializer_list<Device> d) {
  return d;
}

TEST(Locate, EnvironmentPathsAreUsedUnchecked) {
  FakeWhisper fake;
  ScopedEnv rec("TIDEWHISTLE_WHISPER_STREAM", fake.Dir() + "/nothing-here");
  auto paths = locate();
  ASSERT_TRUE(paths) << paths.error().message;
  EXPECT_EQ(paths->recognizer, fake.Dir() + "/nothing-here");
  EXPECT_EQ(paths->model, fake.Model());
  // The start then fails with the runner's wording.
  auto listed = ListDevices();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message,
            fake.Dir() + "/nothing-here kann nicht gestartet werden: No such file or directory");
  EXPECT_TRUE(tw::test::ChildrenOfSelf().empty());
}

TEST(Locate, MissingRecognizerIsReportedBeforeMissingModel) {
  FakeWhisper fake;
  ScopedEnv rec("TIDEWHISTLE_WHISPER_STREAM", "");
  ScopedEnv model("TIDEWHISTLE_WHISPER_MODEL", fake.Dir() + "/missing.bin");
  // A relative entry and an empty one would make the current folder count.
  ScopedEnv path("PATH", fake.Dir() + "/empty::.:bin");
  ASSERT_EQ(
      ::symlink(tw::test::FakeWhisperPath().c_str(), (fake.Dir() + "/whisper-stream").c_str()), 0);
  std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(fake.Dir().c_str()), 0);
  auto result = locate();
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "whisper-stream fehlt – bitte Voice-Setup ausführen");
  EXPECT_FALSE(ListDevices());
  EXPECT_EQ(ResolveDevice("A", 0).error().message,
            "whisper-stream fehlt – bitte Voice-Setup ausführen");
}

TEST(Locate, SearchPathAndMissingModel) {
  FakeWhisper fake;
  ScopedEnv rec("TIDEWHISTLE_WHISPER_STREAM", "");
  ScopedEnv path("PATH", "/nonexistent:" + fake.Dir());
  ASSERT_EQ(
      ::symlink(tw::test::FakeWhisperPath().c_str(), (fake.Dir() + "/whisper-stream").c_str()), 0);
  auto paths = locate();
  ASSERT_TRUE(paths) << paths.error().message;
  EXPECT_EQ(paths->recognizer, fake.Dir() + "/whisper-stream");

  ScopedEnv model("TIDEWHISTLE_WHISPER_MODEL", fake.Dir() + "/other.bin");
  auto missing = locate();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "Sprachmodell ggml-tiny.bin fehlt – bitte Voice-Setup ausführen");
}

// An installed program's folder is not the user's to write, so voice-setup
// installs into the user's data folder; it comes after the environment and the
// folder beside the executable, and before the search path.
TEST(Locate, UserDataVoiceFolder) {
  FakeWhisper fake;
  ScopedEnv rec("TIDEWHISTLE_WHISPER_STREAM", "");
  ScopedEnv model("TIDEWHISTLE_WHISPER_MODEL", "");
  // A recognizer on the search path loses against the data folder.
  const std::string onPath = fake.Dir() + "/bin";
  std::filesystem::create_directories(onPath);
  ASSERT_EQ(::symlink(tw::test::FakeWhisperPath().c_str(), (onPath + "/whisper-stream").c_str()),
            0);
  ScopedEnv path("PATH", onPath);
  ScopedEnv keepDataHome("XDG_DATA_HOME", "");  // restored at the end

  struct Case {
    const char* what;
    std::string xdgDataHome;  // "" unsets it
    std::string home;
    std::string voiceDir;
  };
  const Case cases[] = {
      {"XDG_DATA_HOME", fake.Dir() + "/data", fake.Dir() + "/home",
       fake.Dir() + "/data/tidewhistle-desktop/voice"},
      {"HOME/.local/share without XDG_DATA_HOME", "", fake.Dir() + "/home",
       fake.Dir() + "/home/.local/share/tidewhistle-desktop/voice"},
      {"a relative XDG_DATA_HOME is ignored", "data", fake.Dir() + "/home2",
       fake.Dir() + "/home2/.local/share/tidewhistle-desktop/voice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv home("HOME", c.home);
    std::optional<ScopedEnv> xdg;
    if (c.xdgDataHome.empty()) {
      ::unsetenv("XDG_DATA_HOME");
    } else {
      xdg.emplace("XDG_DATA_HOME", c.xdgDataHome);
    }
    std::filesystem::create_directories(c.voiceDir);
    // Only the model there: the recognizer still comes from the search path.
    fake.WriteFile("model-copy", "model");
    std::filesystem::copy_file(fake.Dir() + "/model-copy", c.voiceDir + "/ggml-tiny.bin",
                               std::filesystem::copy_options::overwrite_existing);
    auto paths = locate();
    ASSERT_TRUE(paths) << paths.error().message;
    EXPECT_EQ(paths->recognizer, onPath + "/whisper-stream");
    EXPECT_EQ(paths->model, c.voiceDir + "/ggml-tiny.bin");

    ASSERT_EQ(
        ::symlink(tw::test::FakeWhisperPath().c_str(), (c.voiceDir + "/whisper-stream").c_str()),
        0);
    paths = locate();
    ASSERT_TRUE(paths) << paths.error().message;
    EXPECT_EQ(paths->recognizer, c.voiceDir + "/whisper-stream");
  }
}

TEST(ListDevices, DevicesUpToTheOpenLineInOrder) {
  FakeWhisper fake;
  fake.Set("LISTING", fake.WriteFile("listing.txt",
                                     "init: found 4 capture devices:\n"
                                     "init:    - Capture device #0: 'VirtMic'\n"
                                     "init:    - Capture device #1: ''\n"
                                     "\x1b[1minit:    - capture DEVICE #2: 'USB \xFFMic'\x1b[0m\r\n"
                                     "init:    - Capture device #0: 'VirtMic'\n"
                                     "init: attempt to open Capture device #7: 'Seven' ...\n"
                                     "init:    - Capture device #9: 'After'\n"));
  auto listed = ListDevices();
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed,
            devs({{0, "VirtMic"}, {2, "USB \xEF\xBF\xBDMic"}, {0, "VirtMic"}, {7, "Seven"}}));

  auto runs = fake.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].stdinTarget, "/dev/null");
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-m", fake.Model(), "-t", "1", "--step", "500",
                                                    "--length", "1000", "-l", "de"}));
  // The listing was killed and reaped before ListDevices returned.
  EXPECT_TRUE(tw::test::ProcessEnded(runs[0].pid));
  EXPECT_TRUE(tw::test::ChildrenOfSelf().empty());
}

TEST(ListDevices, HangingListingIsKilledAndItsLinesCount) {
  // The listing prints its device, closes its output and never ends: the
  // lines read count and the process is killed and reaped, not waited for.
  // The deadline only bounds a failure; that a deadline cuts a hanging
  // listing is shown below with one that prints nothing, where the moment
  // it strikes cannot change the outcome.
  FakeWhisper fake;
  fake.Set("DEVICES", "3=Hanging");
  fake.Set("LISTING_HANG", "closed");
  auto listed = ListDevices(std::chrono::seconds(60));
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed, devs({{3, "Hanging"}}));
  EXPECT_TRUE(tw::test::ChildrenOfSelf().empty());
}

TEST(ListDevices, BadListingsEndInNoDevice) {
  // Each listing but the hanging one ends by itself: at the end of its
  // output, at an over-long line, at the open line. Their deadline is far off
  // and only bounds a failure, so how fast the machine is cannot decide the
  // outcome. The hanging one is what a deadline is for: whatever moment it
  // strikes, nothing has been printed.
  using namespace std::chrono_literals;
  const std::string none = "kein Mikrofon von SDL/whisper-stream erkannt";
  struct Case {
    const char* what;
    const char* devices;  // nullptr: default
    std::string listing;  // empty: generated
    std::chrono::milliseconds deadline;
  };
  const Case cases[] = {
      {"no device, exits at once", "", "", 60s},
      {"prints nothing, hangs", nullptr, "", 200ms},
      {"1 MiB line before the device", nullptr,
       std::string(1 << 20, 'x') + "\ninit:    - Capture device #0: 'Late'\n", 60s},
      {"open line before any device", nullptr,
       "init: attempt to open default capture device ...\ninit:    - Capture device #0: 'X'\n",
       60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWhisper fake;
    if (c.devices) fake.Set("DEVICES", c.devices);
    if (!c.listing.empty() || c.devices == nullptr)
      fake.Set("LISTING", fake.WriteFile("l", c.listing));
    auto listed = ListDevices(c.deadline);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, none);
    EXPECT_TRUE(tw::test::Eventually([] { return tw::test::ChildrenOfSelf().empty(); }));
  }
}

TEST(ListDevices, NotExecutable) {
  FakeWhisper fake;
  std::string path = fake.WriteFile("whisper-stream", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ScopedEnv rec("TIDEWHISTLE_WHISPER_STREAM", path);
  auto listed = ListDevices();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, path + " kann nicht gestartet werden: Permission denied");
  EXPECT_TRUE(tw::test::ChildrenOfSelf().empty());
}

TEST(ResolveDevice, ASavedNameIsNeverReplacedByAnotherMicrophone) {
  FakeWhisper fake;
  fake.Set("DEVICES", "0=Alpha;1=Beta;2=Gamma;5=Beta");
  struct Case {
    const char* name;
    int64_t id;
    std::optional<Device> want;  // none: the saved microphone is missing
  };
  const Case cases[] = {
      {"Beta", 0, Device{1, "Beta"}},  // the name wins even if the number changed
      {"Delta", 2, std::nullopt},      // unknown name: not the saved number
      {"Delta", 9, std::nullopt},      // nor the first device
      {"beta", 7, std::nullopt},       // names compare byte for byte
      {"", 5, Device{5, "Beta"}},      // no name (older settings): the saved number
      {"", 9, Device{0, "Alpha"}},     // neither: the first device
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.id));
    auto got = ResolveDevice(c.name, c.id);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(MissingDevice(got.error())) << got.error().message;
    }
  }

  // No device at all: missing when a name is saved, the listing's own error
  // otherwise.
  fake.Set("DEVICES", "");
  auto named = ResolveDevice("Beta", 1);
  ASSERT_FALSE(named);
  EXPECT_TRUE(MissingDevice(named.error()));
  auto unnamed = ResolveDevice("", 1);
  ASSERT_FALSE(unnamed);
  EXPECT_FALSE(MissingDevice(unnamed.error()));
  EXPECT_EQ(unnamed.error().message, kNoMicrophone);
}

TEST(ListDevices, ACancelledListingIsKilledAndTheNextWaitsForIt) {
  FakeWhisper fake;
  fake.Set("LISTING_HANG", "1");
  Cancellation cancel;
  std::optional<Result<std::vector<Device>>> first;
  std::thread lister([&] { first = ListDevices(std::chrono::seconds(60), &cancel); });
  ASSERT_TRUE(tw::test::Eventually([&] { return fake.Runs().size() == 1; }));
  const auto started = std::chrono::steady_clock::now();
  cancel.Cancel();
  lister.join();
  // Far below the deadline: the listing was killed, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_TRUE(tw::test::ProcessEnded(fake.Runs()[0].pid));
  EXPECT_TRUE(tw::test::ChildrenOfSelf().empty());
  // A cancelled listing that has not begun never runs.
  EXPECT_FALSE(ListDevices(std::chrono::seconds(60), &cancel));
  EXPECT_EQ(fake.Runs().size(), 1U);
}

}  // namespace
}  // namespace tw::voice
