// The bridge: text hand-over, click registry, main-loop queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime/main_loop.h"
#include "app/runtime/widgets.h"
#include "harness.h"

using namespace tw::app;
using namespace tw::test;

namespace {

// Shared set-up for the tests below. ASSERT_TRUE on settle() ends a test before its body when work
// from earlier tests doesn't finish, since leftover steps would shift the counters compared here.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    initGtk();
    // Whatever an earlier test of this process left running ends first.
    ASSERT_TRUE(settle());
  }
};

TEST_F(Bridge, CountersAreIndependentAndStepsRunOnceThenLeaveTheQueue) {
  // Other tests of this process may have used both counters already: only
  // what this test adds is checked.
  const BridgeStats before = bridgeStats();
  GtkWidget* b = button("Eins", "", [] {});
  // A new widget has a floating reference and no parent here. Sinking it makes the test an owner,
  // so the pointer stays valid after gtk_widget_destroy until the matching unref.
  g_object_ref_sink(b);
  EXPECT_EQ(bridgeStats().nextClickID, before.nextClickID + 1);
  EXPECT_EQ(bridgeStats().nextQueueID, before.nextQueueID);

  // The step captures this local by reference, so the test has to pump until it has run before
  // returning.
  int runs = 0;
  schedule([&] { ++runs; });
  EXPECT_EQ(bridgeStats().nextQueueID, before.nextQueueID + 1);
  EXPECT_EQ(bridgeStats().nextClickID, before.nextClickID + 1);
  EXPECT_EQ(bridgeStats().queueEntries, before.queueEntries + 1);
  ASSERT_TRUE(pumpUntil([&] { return runs > 0; }));
  // Keep the loop turning after the first run, so that a step wrongly left in the queue would run
  // again and raise the count to 2.
  pumpFor(30ms);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(bridgeStats().queueEntries, 0U);
  // Its id, no longer queued, does nothing.
  EXPECT_EQ(runScheduledStep(static_cast<std::int32_t>(before.nextQueueID)), 0);
  EXPECT_EQ(runs, 1);
  gtk_widget_destroy(b);
  g_object_unref(b);
}

TEST_F(Bridge, ScheduleFromManyThreadsRunsEveryStepOnceInPerThreadOrder) {
  constexpr int kThreads = 6;
  constexpr int kSteps = 300;
  // Sized before any thread starts, so the outer vector never moves. Only the queued steps append,
  // and they run while this thread pumps the loop, so no lock is needed.
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] {
      // t and i are copied because the step can run after this iteration, or even the whole thread
      // function, has ended.
      for (int i = 0; i < kSteps; ++i) schedule([t, i, &seen] { seen[t].push_back(i); });
    });
  }
  // The main loop runs while the producers are still queueing.
  ASSERT_TRUE(pumpUntil([&] {
    std::size_t n = 0;
    for (auto& s : seen) n += s.size();
    return n == kThreads * kSteps;
  }));
  for (auto& th : threads) th.join();
  pumpFor(30ms);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kSteps));
    // Order is promised only within one producer; how the steps of different threads interleave is
    // left open.
    for (int i = 0; i < kSteps; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
  EXPECT_EQ(bridgeStats().queueEntries, 0U);
}

TEST_F(Bridge, DestroyedButtonsReleaseTheirActionAndWhatItCaptured) {
  auto captured = std::make_shared<int>(7);
  std::weak_ptr<int> watch = captured;
  GtkWidget* holder = box(GTK_ORIENTATION_VERTICAL, 0);
  g_object_ref_sink(holder);
  int clicks = 0;
  GtkWidget* b = button("Los", "action", [&clicks, captured] { clicks += *captured; });
  // From here the button's action holds the only strong reference, so the weak pointer expires
  // exactly when the action is released.
  captured.reset();
  pack(holder, b, false, 0);
  const auto before = bridgeStats().clickEntries;
  gtk_button_clicked(GTK_BUTTON(b));
  EXPECT_EQ(clicks, 7);

  // The test holds no reference of its own to b, which goes down with its parent. b must not be
  // used after this line.
  gtk_widget_destroy(holder);
  EXPECT_EQ(bridgeStats().clickEntries, before - 1);
  EXPECT_TRUE(watch.expired());
  // Ids keep counting; a new button never reuses the released one.
  const auto next = bridgeStats().nextClickID;
  GtkWidget* again = button("Neu", "", [] {});
  g_object_ref_sink(again);
  EXPECT_EQ(bridgeStats().nextClickID, next + 1);
  gtk_widget_destroy(again);
  g_object_unref(again);
  g_object_unref(holder);
}

TEST_F(Bridge, AnActionMayDestroyItsOwnButtonQueueStepsAndMakeButtons) {
  GtkWidget* holder = box(GTK_ORIENTATION_VERTICAL, 0);
  g_object_ref_sink(holder);
  auto text = std::make_shared<std::string>("noch da");
  std::string after;
  bool stepRan = false;
  GtkWidget* made = nullptr;
  // holder and text are copied into the action, while after, stepRan and made refer to the test's
  // locals.
  GtkWidget* b = button("Weg", "", [&, holder, text] {
    // This destroys the button while its own clicked handler is still running.
    gtk_widget_destroy(holder);
    // The captured state must still be alive although the button is gone.
    after = *text;
    schedule([&] { stepRan = true; });
    made = button("Neu", "", [] {});
  });
  // Leaves the action as sole owner of the string; otherwise the read after the destroy would
  // prove nothing.
  text.reset();
  pack(holder, b, false, 0);
  gtk_button_clicked(GTK_BUTTON(b));
  EXPECT_EQ(after, "noch da");
  ASSERT_TRUE(pumpUntil([&] { return stepRan; }));
  ASSERT_NE(made, nullptr);
  g_object_ref_sink(made);
  gtk_widget_destroy(made);
  g_object_unref(made);
  g_object_unref(holder);
}

// One input as raw bytes, and the text a widget should give back for it.
struct TextCase {
  std::string in;
  std::string shown;
};

TEST_F(Bridge, TextsReachGtkAsValidUtf8) {
  const std::vector<TextCase> cases = {
      {"Grüße", "Grüße"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      // A character cut in half at the end of a 300-byte error text.
      {"Fehler \xc3", "Fehler \xef\xbf\xbd"},
      // Every invalid byte becomes one replacement character.
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {std::string("vor\0nach", 8), "vor"},
      {"", ""},
  };
  for (const auto& c : cases) {
    GtkWidget* l = label(c.in, "");
    g_object_ref_sink(l);
    EXPECT_EQ(textOf(l), c.shown);
    // The added mark shows that conversion goes on after a bad byte: "Fehler \xc3!" keeps its "!"
    // behind the replacement character. In the case with a NUL the mark lands behind the cut, so
    // "vor" stays "vor".
    setText(l, c.in + "!");
    EXPECT_EQ(textOf(l), c.in.find('\0') == std::string::npos ? c.shown + "!" : c.shown);
    GtkWidget* b = button(c.in, "", [] {});
    g_object_ref_sink(b);
    EXPECT_EQ(textOf(b), c.shown);
    GtkWidget* view = gtk_text_view_new();
    g_object_ref_sink(view);
    setBuffer(view, c.in);
    EXPECT_EQ(textOf(view), c.shown);
    for (GtkWidget* w : {l, b, view}) {
      gtk_widget_destroy(w);
      g_object_unref(w);
    }
  }
}

TEST_F(Bridge, LabelsAreLeftAlignedWrappingAndCarryOnlyTheGivenClass) {
  GtkWidget* plain = label("", "");
  g_object_ref_sink(plain);
  EXPECT_EQ(gtk_label_get_xalign(GTK_LABEL(plain)), 0.0F);
  EXPECT_TRUE(gtk_label_get_line_wrap(GTK_LABEL(plain)));
  GList* classes = gtk_style_context_list_classes(gtk_widget_get_style_context(plain));
  const bool hasAny = classes != nullptr;
  // Frees just the list cells; the class names belong to GTK. An empty list is a null pointer,
  // hence the test above it.
  g_list_free(classes);
  EXPECT_FALSE(hasAny);

  GtkWidget* l = label("x", "muted");
  g_object_ref_sink(l);
  addStyleClass(l, "danger");
  EXPECT_TRUE(hasClass(l, "muted") && hasClass(l, "danger"));
  removeStyleClass(l, "danger");
  EXPECT_TRUE(hasClass(l, "muted"));
  EXPECT_FALSE(hasClass(l, "danger"));
  for (GtkWidget* w : {plain, l}) {
    gtk_widget_destroy(w);
    g_object_unref(w);
  }
}

}  // namespace
