// The engine with the stand-in recognizer as a real child process.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "support/fake_whisper.h"
#include "voice/internal.h"
#include "voice/voice.h"

namespace tw::voice {

// Drives the engine against a scripted child process and checks the events it queues, the state it
// reports and the processes it leaves behind. A test sets knobs on FakeWhisper before a start,
// because they shape the child that start will run. collectUntil then drains the queue until the
// wanted events have come, and has, hasAll and only pick out what is compared. Events count as
// equal by kind and text alone, so a test that cares about the run compares that field itself.
// Many tests finish by polling noChildren, since a stopped recognizer is reaped in the background.
bool operator==(const Event& a, const Event& b) {
  return a.Kind == b.Kind && a.Text == b.Text;
}
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Event;
// in the unnamed namespace below it would not be found and failures would print raw bytes.
void PrintTo(const Event& e, std::ostream* os) {
  *os << "{" << e.Kind << ", \"" << e.Text << "\"}";
}

namespace {

using namespace std::chrono_literals;
using tw::test::Eventually;
using tw::test::FakeWhisper;
using Events = std::vector<Event>;

// Pops events until `done` holds for what was collected (or 20 s pass).
Events collectUntil(EventQueue& q, const std::function<bool(const Events&)>& done,
                    std::chrono::milliseconds limit = 20s) {
  Events got;
  auto until = std::chrono::steady_clock::now() + limit;
  // The condition is checked before each pop, so events behind the one that satisfies it stay
  // queued for the caller. The short pops let the deadline be noticed while the queue is quiet.
  // After a timeout the caller gets whatever came and has to check it.
  while (!done(got) && std::chrono::steady_clock::now() < until) {
    if (auto e = q.PopFor(50ms)) got.push_back(std::move(*e));
  }
  return got;
}

bool has(const Events& got, const Event& e) {
  return std::find(got.begin(), got.end(), e) != got.end();
}
// Neither order nor number is checked: an event wanted twice is satisfied by one arrival. The list
// is copied into the returned function, so a temporary may be passed in.
auto hasAll(Events want) {
  return [want](const Events& got) {
    return std::all_of(want.begin(), want.end(), [&](const Event& e) { return has(got, e); });
  };
}
// Keeps the order of arrival, not the order in which the kinds are listed, so the result can be
// compared as a sequence.
Events only(const Events& got, std::initializer_list<const char*> kinds) {
  Events out;
  for (const auto& e : got)
    for (const char* k : kinds)
      if (e.Kind == k) out.push_back(e);
  return out;
}
// What arrives within a short grace period; used to show that nothing more comes.
Events more(EventQueue& q) {
  // Each event starts a new wait of 300 ms, so this returns only after that long a silence.
  Events got;
  while (auto e = q.PopFor(300ms)) got.push_back(*e);
  return got;
}
bool noChildren() {
  return tw::test::ChildrenOfSelf().empty();
}

const Event kAus{"status", "VOICE AUS"};

TEST(EngineThreads, StartHeardClipReadyStop) {
  FakeWhisper fake;
  // The bar separates utterances. The third contains both words but is no command, and the last is
  // only punctuation, so it must not show up as heard.
  fake.Set("SAY", "Hallo Welt.|Clip erstellen.|Erstelle den Clip|...");
  auto q = std::make_shared<EventQueue>();
  Engine engine(q, 0, "VirtMic");
  ASSERT_TRUE(engine.Start());
  EXPECT_TRUE(engine.Running());
  // Transcript and ready message travel over separate pipes and either may come last, so the wait
  // is for both.
  Events got = collectUntil(
      *q, hasAll({{"heard", "erstelle den clip"}, {"status", "MIKROFON BEREIT · VirtMic"}}));
  EXPECT_EQ(only(got, {"heard", "clip"}), (Events{{"heard", "hallo welt"},
                                                  {"heard", "clip erstellen"},
                                                  {"clip", "clip erstellen"},
                                                  {"heard", "erstelle den clip"}}));
  EXPECT_EQ(only(got, {"status"}),
            (Events{{"status", "VOICE AKTIV · VirtMic"}, {"status", "MIKROFON BEREIT · VirtMic"}}));
  EXPECT_TRUE(only(got, {"error"}).empty());

  // A second Start while running changes nothing and sends nothing.
  ASSERT_TRUE(engine.Start());
  engine.Stop();
  EXPECT_FALSE(engine.Running());
  // The single event also proves that the second Start queued nothing, because the queue had not
  // been read since.
  EXPECT_EQ(more(*q), Events{kAus});  // no "Spracherkennung beendet"

  auto runs = fake.Runs();
  ASSERT_EQ(runs.size(), 2u);  // listing, then listening
  // One thread per processor, up to four: two processors give "2", sixteen give "4".
  const std::string threads = std::to_string(std::min(availableProcessors(), 4));
  EXPECT_EQ(runs[1].args,
            (std::vector<std::string>{"-m", fake.Model(), "-t", threads, "--step", "0", "--length",
                                      "5000", "--keep", "200", "-vth", "0.55", "-fth", "100", "-l",
                                      "de", "-c", "0"}));
  EXPECT_EQ(runs[1].stdinTarget, "/dev/null");
  EXPECT_TRUE(Eventually(noChildren));
}

TEST(EngineThreads, StartResolvesTheSavedDevice) {
  FakeWhisper fake;
  fake.Set("DEVICES", "0=VirtMic;4=USB Mic");
  auto q = std::make_shared<EventQueue>();
  Engine engine(q, 0, "VirtMic");
  // The saved pair is 1 and "USB Mic", but the listing has that name under 4. The name decides,
  // and the number is corrected to match.
  engine.SetDevice(1, "USB Mic");  // the number changed since it was saved
  ASSERT_TRUE(engine.Start());
  EXPECT_EQ(engine.CaptureID(), 4);
  EXPECT_EQ(engine.CaptureName(), "USB Mic");
  Events got = collectUntil(*q, hasAll({{"status", "MIKROFON BEREIT · USB Mic"}}));
  EXPECT_TRUE(has(got, {"status", "VOICE AKTIV · USB Mic"}));
  // The device number is the value of -c, the last argument.
  EXPECT_EQ(fake.Runs().back().args.back(), "4");
  engine.Stop();
  EXPECT_TRUE(Eventually(noChildren));
}

TEST(EngineThreads, FailedStartLeavesTheEngineIdle) {
  FakeWhisper fake;
  auto q = std::make_shared<EventQueue>();
  Engine engine(q, 0, "");  // no saved name: nothing to wait for
  fake.Set("DEVICES", "");
  auto started = engine.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "kein Mikrofon von SDL/whisper-stream erkannt");
  EXPECT_FALSE(engine.Running());
  // A failed start is reported through its return value alone; nothing is queued.
  EXPECT_TRUE(more(*q).empty());
  EXPECT_TRUE(Eventually(noChildren));
}

// One way for the recognizer to end: the knobs that bring it about, the events its stderr must
// cause, and the text that closes the final report.
struct EndCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> knobs;
  Events stderrEvents;  // in this order
  std::string reason;
};

TEST(EngineThreads, RecognizerEndingByItselfIsReported) {
  const std::string mic = "Mikrofon konnte nicht geöffnet werden: ";
  // The reason depends on how the process ended: exit code 0 gives "unerwartet", any other code
  // "Exit-Status" with the number, and a signal its number and name. Audio failures get the
  // microphone prefix; the model failure is passed on as it was printed.
  const EndCase cases[] = {
      {"microphone failure",
       {{"SCENARIO", "no-audio"}},
       {{"error", mic + "init: couldn't open an audio device for capture: ALSA: Couldn't open "
                        "audio device: No such file or directory!"},
        {"error", mic + "main: audio.init() failed!"}},
       "Exit-Status 1"},
      {"no sound server",
       {{"SCENARIO", "no-sdl"}},
       {{"error", mic + "main: audio.init() failed!"}},
       "Exit-Status 1"},
      {"model failure",
       {{"SCENARIO", "bad-model"}},
       {{"status", "MIKROFON BEREIT · VirtMic"},
        {"error", "error: failed to initialize whisper context"}},
       "Exit-Status 2"},
      {"exits at once with success", {{"SCENARIO", "exit"}}, {}, "unerwartet"},
      {"exits at once with 3", {{"SCENARIO", "exit"}, {"EXIT", "3"}}, {}, "Exit-Status 3"},
      {"crashes", {{"SCENARIO", "crash"}}, {}, "Signal 11 (SIGSEGV)"},
      {"ends after speaking", {{"SAY", "Clip erstellen"}, {"THEN", "exit:0"}}, {}, "unerwartet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWhisper fake;
    for (const auto& [k, v] : c.knobs) fake.Set(k, v);
    auto q = std::make_shared<EventQueue>();
    Engine engine(q, 0, "VirtMic");
    ASSERT_TRUE(engine.Start());
    const Event end{"error", "Spracherkennung beendet: " + c.reason};
    Events want = c.stderrEvents;
    want.push_back(end);
    Events got = collectUntil(*q, hasAll(want));
    ASSERT_TRUE(hasAll(want)(got)) << ::testing::PrintToString(got);
    // Only the events expected from stderr are compared in order. Others, such as the start status
    // or the spoken command, are left out here, and so is the place of the end report among them.
    Events fromStderr;
    for (const auto& e : got)
      if (has(c.stderrEvents, e)) fromStderr.push_back(e);
    EXPECT_EQ(fromStderr, c.stderrEvents);
    EXPECT_FALSE(engine.Running());
    // Stop was not called, so the engine has to reap a recognizer that ended by itself.
    EXPECT_TRUE(Eventually(noChildren));
  }
}

TEST(EngineThreads, StartAgainAfterTheRecognizerEnded) {
  FakeWhisper fake;
  fake.Set("SCENARIO", "exit");
  auto q = std::make_shared<EventQueue>();
  Engine engine(q, 0, "VirtMic");
  ASSERT_TRUE(engine.Start());
  // The end report has to be in before the next Start; while the first run still counted as
  // running, that Start would change nothing.
  collectUntil(*q, hasAll({{"error", "Spracherkennung beendet: unerwartet"}}));
  fake.Set("SCENARIO", "silent");
  ASSERT_TRUE(engine.Start());
  EXPECT_TRUE(engine.Running());
  engine.Stop();
  EXPECT_TRUE(Eventually(noChildren));
}

TEST(EngineThreads, StopIsSilentAndStartAfterStopRunsANewProcess) {
  FakeWhisper fake;
  fake.Set("SCENARIO", "silent");
  auto q = std::make_shared<EventQueue>();
  Engine engine(q, 0, "VirtMic");
  engine.Stop();  // idle: still says so
  EXPECT_EQ(q->Pop(), kAus);

  ASSERT_TRUE(engine.Start());
  // The recognizer must have recorded its run before Stop kills it, or its pid would be missing
  // from the list below.
  ASSERT_TRUE(Eventually([&] { return fake.Runs().size() == 2; }));  // listing, listening
  engine.Stop();
  ASSERT_TRUE(engine.Start());  // the old process may still be on its way out
  EXPECT_TRUE(engine.Running());
  ASSERT_TRUE(Eventually([&] { return fake.Runs().size() == 4; }));
  auto runs = fake.Runs();
  // Each Start adds two runs, the listing and then the recognizer, so the recognizers are at 1 and
  // 3.
  pid_t first = runs[1].pid, second = runs[3].pid;
  // The first process must be gone before the next two checks, because only its end could wrongly
  // clear the state of the second.
  EXPECT_TRUE(Eventually([&] { return tw::test::ProcessEnded(first); }));
  EXPECT_FALSE(tw::test::ProcessEnded(second));
  EXPECT_TRUE(engine.Running());  // the old waiter did not clear the new process

  engine.Stop();
  EXPECT_TRUE(Eventually(noChildren));
  // Four events and no more: neither killed recognizer may produce an end report.
  EXPECT_EQ(
      more(*q),
      (Events{
          {"status", "VOICE AKTIV · VirtMic"}, kAus, {"status", "VOICE AKTIV · VirtMic"}, kAus}));
}

TEST(EngineThreads, AStartWaitingForTheStoppedRecognizerLeavesTheEngineFree) {
  FakeWhisper fake;
  fake.Set("SCENARIO", "silent");
  auto q = std::make_shared<EventQueue>();
  Engine::Options opts;
  // Far longer than the checks below take on any machine: the reaping, not
  // this limit, is what ends the start's wait.
  opts.stoppedWait = 30s;
  Engine engine(q, 0, "VirtMic", opts);
  ASSERT_TRUE(engine.StartOn(Device{0, "VirtMic"}));
  const pid_t first = engine.RecognizerPid();
  tw::test::ReapHold hold(first);
  if (!hold.Traced()) GTEST_SKIP() << "tracing is not permitted here: " << hold.Refusal();

  // Killed, but reapable only once the hold lets go: a start now waits for it.
  engine.Stop();
  ASSERT_TRUE(Eventually([&] { return tw::test::ProcessEnded(first); }));
  // Set only after StartOn has returned, so false means the start is still waiting. Both flags are
  // atomic because the main thread reads this one while the other thread runs.
  std::atomic<bool> restarted{false};
  std::atomic<bool> restartOK{false};
  std::thread restart([&] {
    restartOK = engine.StartOn(Device{0, "VirtMic"}).has_value();
    restarted = true;
  });
  // Meanwhile the window's questions are answered at once, from the stopped
  // state: each call, whenever the start takes the engine's lock.
  bool stopped = true;
  // A call that had to wait for the start would come back with the new run's values instead of
  // zeros. That reveals blocking without measuring time. The loop lasts at least 200 ms unless a
  // check fails.
  for (int i = 0; i < 100 && stopped; ++i) {
    stopped = engine.CurrentRun() == 0 && !engine.Running() && engine.RecognizerPid() == 0;
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(stopped) << "a call waited until the start went on";
  EXPECT_FALSE(restarted) << "the start did not wait for the stopped recognizer";

  // The release has to come before the join, which would otherwise sit out the start's 30 s limit.
  hold.Release();
  restart.join();
  EXPECT_TRUE(restartOK);
  EXPECT_TRUE(engine.Running());
  EXPECT_NE(engine.CurrentRun(), 0U);
  EXPECT_NE(engine.RecognizerPid(), first);
  engine.Stop();
  EXPECT_TRUE(Eventually(noChildren));
}

TEST(EngineThreads, DebounceAt11Point9And12Seconds) {
  FakeWhisper fake;
  fake.Set("SAY",
           "Clip erstellen|Clip erstellen|Clip erstellen|Erstelle Clip|Clip erstellen|"
           "Clip erstellen");
  // One clock reading per clip command, in seconds after the first.
  const double at[] = {0, 5, 11.9, 12.0, 23.9, 24.0};
  // Shared, so that copies of the clock function go on counting together instead of each starting
  // at the first reading.
  auto calls = std::make_shared<std::atomic<int>>(0);
  Engine::Options opts;
  const auto base = std::chrono::steady_clock::now();
  opts.now = [calls, at, base] {
    // Readings past the sixth repeat the last one instead of running off the array.
    int i = std::min(calls->fetch_add(1), 5);
    return base + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(at[i]));
  };
  auto q = std::make_shared<EventQueue>();
  Engine engine(q, 0, "VirtMic", opts);
  ASSERT_TRUE(engine.Start());
  // Counts arrivals, because hasAll would be content with the first of several equal events.
  auto sixHeard = [](const Events& got) { return only(got, {"heard"}).size() == 6; };
  Events got = collectUntil(*q, sixHeard);
  for (auto e : more(*q)) got.push_back(e);  // the last command's "clip" may still come
  got = only(got, {"heard", "clip"});
  const Event h{"heard", "clip erstellen"}, c{"clip", "clip erstellen"};
  EXPECT_EQ(got,
            (Events{h, c, h, h, {"heard", "erstelle clip"}, {"clip", "erstelle clip"}, h, h, c}));
  engine.Stop();
  EXPECT_TRUE(Eventually(noChildren));
}

TEST(EngineThreads, FullQueueBlocksProducersAndLosesNothing) {
  FakeWhisper fake;
  const int flood = 3000;
  fake.Set("FLOOD", std::to_string(flood));
  fake.Set("SAY", "Clip erstellen");
  auto q = std::make_shared<EventQueue>();
  Engine engine(q, 0, "VirtMic");

  // The consumer starts only once the queue has been full for a while. Start
  // never waits for it: its status event may come on top of a full queue.
  Events got;
  std::atomic<bool> sawFull{false};
  std::thread consumer([&] {
    sawFull = Eventually([&] { return q->Size() >= q->Capacity(); });
    std::this_thread::sleep_for(200ms);
    // After 200 ms the queue must still be full, with at most one event above capacity, the status
    // from Start. More would mean that the readers do not wait for room.
    if (q->Size() < q->Capacity() || q->Size() > q->Capacity() + 1) sawFull = false;
    // The command is spoken after the flood, so its clip event marks the end. Looking only at the
    // newest event keeps each check cheap; hasAll would search thousands of events after every
    // pop.
    got = collectUntil(
        *q, [](const Events& g) { return !g.empty() && g.back().Kind == "clip"; }, 60s);
  });
  ASSERT_TRUE(engine.Start());
  // Once the thread has been joined, got can be read here without a lock.
  consumer.join();
  EXPECT_TRUE(sawFull);
  Events heard = only(got, {"heard"});
  ASSERT_EQ(heard.size(), static_cast<std::size_t>(flood + 1));
  // Matching every number at its own index shows that nothing was lost, doubled or reordered.
  for (int i = 0; i < flood; ++i) ASSERT_EQ(heard[i].Text, "hallo " + std::to_string(i));
  EXPECT_EQ(got.back(), (Event{"clip", "clip erstellen"}));
  EXPECT_TRUE(has(got, {"status", "VOICE AKTIV · VirtMic"}));
  engine.Stop();
  EXPECT_TRUE(Eventually(noChildren));
}

TEST(EngineThreads, EventsCarryTheirRun) {
  FakeWhisper fake;
  fake.Set("SCENARIO", "silent");
  auto q = std::make_shared<EventQueue>();
  Engine engine(q, 0, "VirtMic");
  // Zero stands for no run, which is why the numbers of real runs must differ from it.
  EXPECT_EQ(engine.CurrentRun(), 0U);
  engine.Stop();
  EXPECT_EQ(q->Pop().Run, 0U);  // stopped nothing

  ASSERT_TRUE(engine.Start());
  const std::uint64_t first = engine.CurrentRun();
  EXPECT_NE(first, 0U);
  EXPECT_EQ(q->Pop().Run, first);  // "VOICE AKTIV · VirtMic"
  engine.Stop();
  EXPECT_EQ(engine.CurrentRun(), 0U);
  EXPECT_EQ(q->Pop().Run, first);  // the "VOICE AUS" of the run it stopped

  // A run that ends by itself stays current: its end report still counts.
  fake.Set("SCENARIO", "exit");
  ASSERT_TRUE(engine.StartOn(Device{0, "VirtMic"}));
  const std::uint64_t second = engine.CurrentRun();
  EXPECT_NE(second, first);
  Events got = collectUntil(*q, hasAll({{"error", "Spracherkennung beendet: unerwartet"}}));
  // Equality ignores Run, so each event's number is compared by hand.
  for (const auto& e : got) EXPECT_EQ(e.Run, second) << e.Kind << " " << e.Text;
  EXPECT_FALSE(engine.Running());
  EXPECT_EQ(engine.CurrentRun(), second);
  // StartOn listed nothing: the one listing is Start's.
  auto runs = fake.Runs();
  // A listing is recognized by its ten arguments; a listening call has eighteen.
  EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](auto& r) { return r.args.size() == 10; }),
            1);
  EXPECT_TRUE(Eventually(noChildren));
}

TEST(EngineThreads, AHugeLineIsHeardAsOneLine) {
  FakeWhisper fake;
  // Each umlaut takes two bytes in UTF-8, so a limit counted in bytes would cut at a different
  // place from one counted in characters.
  const std::string umlauts = [] {
    std::string u;
    for (int i = 0; i < 300; ++i) u += "Ä";
    return u;
  }();
  fake.Set("SAY", "Hallo " + umlauts + "|Clip erstellen");
  auto q = std::make_shared<EventQueue>();
  Engine engine(q, 0, "VirtMic");
  ASSERT_TRUE(engine.Start());
  Events got = collectUntil(*q, hasAll({{"clip", "clip erstellen"}}));
  std::string cut = "hallo ";
  // 6 characters for "hallo " plus 113 umlauts plus the ellipsis make 120. Only the reported text
  // is shortened; the command on the next line is still recognized.
  for (int i = 0; i < 113; ++i) cut += "ä";
  cut += "…";  // 120 characters in all
  EXPECT_EQ(only(got, {"heard", "clip"}),
            (Events{{"heard", cut}, {"heard", "clip erstellen"}, {"clip", "clip erstellen"}}));
  engine.Stop();
  EXPECT_TRUE(Eventually(noChildren));
}

TEST(EngineThreads, BadOutputIsRepairedOrEndsItsReaderSilently) {
  FakeWhisper fake;
  // One line of 1 MiB is more than a reader accepts, so it ends the reader of its pipe. The good
  // line behind it on each pipe must not cause an event.
  const std::string mib(1 << 20, 'x');
  fake.Set("STDERR_FILE", fake.WriteFile("err", "init: couldn't open an audio device \xFF!\n" +
                                                    mib + "\nmain: audio.init() failed!\n"));
  // FC and DF are not valid UTF-8 here, and C3 announces a second byte that does not follow. Each
  // becomes one replacement character. The literal is split before "e" because a hex escape would
  // take that letter as another digit.
  fake.Set("STDOUT_FILE",
           fake.WriteFile("out",
                          "[00:00:00.000 --> 00:00:01.000]   Gr\xFC\xDF"
                          "e \xC3\n" +
                              mib + "\n[00:00:01.000 --> 00:00:02.000]   Clip erstellen\n"));
  fake.Set("THEN", "exit:0");  // reached only if both pipes were kept empty
  auto q = std::make_shared<EventQueue>();
  Engine engine(q, 0, "VirtMic");
  ASSERT_TRUE(engine.Start());
  const Event end{"error", "Spracherkennung beendet: unerwartet"};
  Events got = collectUntil(*q, hasAll({end}));
  // Anything arriving after the end report is collected too, so that a late event would make the
  // comparisons below fail.
  for (auto e : more(*q)) got.push_back(e);
  EXPECT_TRUE(has(got, end));
  for (const auto& e : got) EXPECT_TRUE(g_utf8_validate(e.Text.data(), -1, nullptr)) << e.Text;
  EXPECT_EQ(only(got, {"heard", "clip"}), (Events{{"heard",
                                                   "gr\xEF\xBF\xBD\xEF\xBF\xBD"
                                                   "e \xEF\xBF\xBD"}}));
  Events errors = only(got, {"error"});
  // The overlong line itself is not reported: the only errors are the repaired first line and the
  // end report.
  EXPECT_EQ(errors, (Events{{"error",
                             "Mikrofon konnte nicht geöffnet werden: init: couldn't open an "
                             "audio device \xEF\xBF\xBD!"},
                            end}));
  EXPECT_TRUE(Eventually(noChildren));
}

TEST(EngineThreads, NotExecutableRecognizer) {
  FakeWhisper fake;
  // The file exists but may not be executed, so the start has to fail with the system's own
  // message.
  std::string path = fake.WriteFile("whisper-stream", "#!/bin/sh\n");
  ::setenv("TIDEWHISTLE_WHISPER_STREAM", path.c_str(), 1);
  auto q = std::make_shared<EventQueue>();
  Engine engine(q, 0, "VirtMic");
  auto started = engine.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, path + " kann nicht gestartet werden: Permission denied");
  EXPECT_FALSE(engine.Running());
  // Checked without polling: when Start returns the failure, no child may be left.
  EXPECT_TRUE(noChildren());
}

// Runs only as the child of RecognizerEndsWithTheProgram: starts listening,
// then ends the way TW_VOICE_EXIT_HELPER says, without stopping the engine.
TEST(EngineExitHelper, StartThenEnd) {
  // In an ordinary run the variable is unset and the test is skipped.
  const char* mode = std::getenv("TW_VOICE_EXIT_HELPER");
  if (mode == nullptr)
    GTEST_SKIP() << "helper process of EngineThreads.RecognizerEndsWithTheProgram";
  auto q = std::make_shared<EventQueue>();
  auto* engine = new Engine(q, 0, "VirtMic");  // never destroyed, as in the application
  // _exit runs neither destructors nor exit handlers, so nothing gets a chance to stop the
  // recognizer in an orderly way.
  if (!engine->Start()) ::_exit(3);
  collectUntil(*q, hasAll({{"status", "MIKROFON BEREIT · VirtMic"}}));
  // SIGKILL cannot be caught, so in this mode the program cannot do any cleaning up at all.
  if (std::string(mode) == "kill") ::raise(SIGKILL);
  ::_exit(0);
}

TEST(EngineThreads, RecognizerEndsWithTheProgram) {
  // Orphans of the helper come to this process, which can then reap them (and
  // see that they ended) instead of leaving them to whatever init there is.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const char* mode : {"exit", "kill"}) {
    SCOPED_TRACE(mode);
    FakeWhisper fake;
    ::setenv("TW_VOICE_EXIT_HELPER", mode, 1);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Runs this same test binary again, with a filter that selects only the helper test.
    const char* argv[] = {self.c_str(), "--gtest_filter=EngineExitHelper.StartThenEnd", nullptr};
    int status = 0;
    GError* err = nullptr;
    // With no environment given, the child inherits this one, including the mode just set. The
    // call returns once the helper itself has ended.
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                             nullptr, nullptr, nullptr, &status, &err));
    ::unsetenv("TW_VOICE_EXIT_HELPER");
    auto runs = fake.Runs();
    ASSERT_EQ(runs.size(), 2u);  // the listing and the recognizer the helper left running
    for (const auto& run : runs) {
      // The end has to be awaited first, because waitpid with WNOHANG returns at once and would
      // leave a process that is still running unreaped.
      EXPECT_TRUE(Eventually([&] { return tw::test::ProcessEnded(run.pid); })) << run.pid;
      ::waitpid(run.pid, nullptr, WNOHANG);
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(Eventually(noChildren));
}

}  // namespace
}  // namespace tw::voice
