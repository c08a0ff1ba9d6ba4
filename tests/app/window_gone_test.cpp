// Results that come back after the window is gone for good (destroyed, as the
// close button, Ctrl+W with the window not kept and Ctrl+Q reach it): a clip,
// a section load, a form submission and a voice event. None may touch a widget
// of the dead window. Toolkit criticals are fatal here, as G_DEBUG=fatal-criticals
// makes them in the program: a touched dead widget ends the test process.
#include <gtest/gtest.h>

#include <string>

#include "desktop.h"
#include "form_fixture.h"
#include "support/fake_whisper.h"
#include "voice/voice.h"

using namespace tw::test;

namespace {

// What G_DEBUG=fatal-criticals sets, for this process from now on.
class FatalCriticals {
 public:
  FatalCriticals()
      : old_(g_log_set_always_fatal(
            static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL))) {}
  ~FatalCriticals() { g_log_set_always_fatal(old_); }
  FatalCriticals(const FatalCriticals&) = delete;
  FatalCriticals& operator=(const FatalCriticals&) = delete;

 private:
  GLogLevelFlags old_;
};

// The window goes as closing it does: the toolkit destroys it.
void destroyWindow(tw::app::App& app) {
  GtkWidget* win = app.win;
  g_object_add_weak_pointer(G_OBJECT(win), reinterpret_cast<gpointer*>(&win));
  gtk_widget_destroy(app.win);
  ASSERT_EQ(win, nullptr);
}

// A clip asked for over D-Bus, its reply after the window is gone: the outcome
// still reaches the user, as a notification.
using WindowGoneDesktop = DesktopTest;

TEST_F(WindowGoneDesktop, AClipAnsweredAfterTheWindowIsGoneIsOnlyNotified) {
  FatalCriticals fatal;
  ASSERT_TRUE(desktop.startNotifications());
  svc.scriptConnected();
  svc.on("execute:create_clip", Reply{200, R"({"ok":true,"message":"Clip spät"})", "clip"});
  startApplication(configFor("stored-token"));
  ASSERT_TRUE(waitForShell());
  ASSERT_EQ(runAction("clip"), 0);
  ASSERT_TRUE(pumpUntil([&] { return svc.count("execute:create_clip") == 1; }));

  destroyWindow(app);
  svc.open("clip");
  ASSERT_TRUE(pumpUntil([&] { return !desktop.notifications().empty(); }));
  ASSERT_TRUE(settle());
  const auto got = desktop.notifications();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_NE(got[0].find("\tClip erstellt\tClip spät"), std::string::npos) << got[0];
}

using WindowGone = WindowTest;

TEST_F(WindowGone, ASectionAnsweredAfterTheWindowIsGoneIsDropped) {
  FatalCriticals fatal;
  svc.scriptConnected(
      R"([{"id":"overview","title":"Übersicht"},{"id":"stats","title":"Statistik"}])");
  svc.on("section:stats",
         Reply{200, sectionJSON("stats", "Statistik", "Spät", R"({"a":1})"), "stats"});
  startApp(configFor("stored-token"));
  ASSERT_TRUE(waitForShell());
  gtk_button_clicked(GTK_BUTTON(findButton(sidebarOf(app), "Statistik")));
  ASSERT_TRUE(pumpUntil([&] { return svc.count("section:stats") == 1; }));

  destroyWindow(app);
  svc.open("stats");
  EXPECT_TRUE(settle());
}

using WindowGoneForm = ActionTest;

TEST_F(WindowGoneForm, AFormOutcomeAfterTheWindowIsGoneIsDropped) {
  FatalCriticals fatal;
  showActions(std::string(R"([{"id":"f","label":"Speichern","kind":"post","endpoint":")") +
              ep.url("/dash/save.php") +
              R"(","fields":[{"name":"t","label":"Titel","value":"x"}]}])");
  ep.holdReplies();
  openForm("Speichern");
  click(app.shell.content, "Ausführen");
  ASSERT_TRUE(pumpUntil([&] { return ep.count() == 1; }));

  destroyWindow(app);
  ep.open();
  // The outcome's flash message is asked for too; both come back, neither
  // shows anywhere (not in the status line of the dead window either).
  ASSERT_TRUE(pumpUntil([&] { return svc.count("flash") == 1; }));
  EXPECT_TRUE(settle());
}

class WindowGoneVoice : public WindowTest {
 protected:
  void TearDown() override {
    if (app.voice.engine) app.voice.engine->Stop();
    WindowTest::TearDown();
  }
  FakeWhisper whisper;
};

TEST_F(WindowGoneVoice, VoiceEventsAfterTheWindowIsGoneShowNothingAndMakeNoClip) {
  FatalCriticals fatal;
  svc.scriptConnected();
  svc.on("execute:create_clip", okJSON(R"("message":"Clip")"));
  tw::core::Config cfg = configFor("stored-token");
  startApp(cfg);
  ASSERT_TRUE(waitForShell());
  gtk_button_clicked(GTK_BUTTON(findButton(app.shell.topbar, "Sprachsteuerung")));
  ASSERT_TRUE(pumpUntil(
      [&] { return app.voice.engine && app.voice.engine->Running() && app.cfg.VoiceEnabled; }));
  const std::uint64_t run = app.voice.engine->CurrentRun();

  destroyWindow(app);
  // As the recognizer's reader delivers them, for the current run: what was
  // heard, the clip command, and a status line for the label.
  auto& events = app.voice.engine->Events();
  for (const char* kind : {"heard", "clip", "status"}) {
    events.PushNoWait(tw::voice::Event{kind, "clip erstellen", run});
  }
  // The forwarder takes an event only once the main loop has taken the one
  // before: an empty queue means the clip event's step has run.
  ASSERT_TRUE(pumpUntil([&] { return events.Size() == 0; }));
  EXPECT_TRUE(settle());
  EXPECT_EQ(svc.count("execute:create_clip"), 0U);
}

}  // namespace
