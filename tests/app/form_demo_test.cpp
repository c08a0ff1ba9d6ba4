// Forms against the program's own stand-in service: its session cookie and
// CSRF check, a form post and a multipart upload, each answered by the flash
// message the service leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "form_fixture.h"

using namespace tw::test;

namespace {

// Both tests start the service and connect to it over its own address, so what they check is the
// round trip through the window, its session handling and the service, and not a scripted reply.
// The ASSERT checks in the helpers end only the helper they fail in, as gtest defines, while the
// test itself runs on.
class DemoForms : public ActionTest {
 protected:
  // Pairs the window with the stand-in service and waits for the shell.
  void pairWith(const DemoService& demo) {
    tw::core::Config cfg;
    cfg.BaseURL = demo.url;
    startApp(cfg);
    GtkWidget* code = findFirst(root(), GTK_TYPE_ENTRY);
    ASSERT_NE(code, nullptr);
    gtk_entry_set_text(GTK_ENTRY(code), demo.code.c_str());
    click(root(), "Desktop koppeln");
    ASSERT_TRUE(waitForShell());
  }
  // Runs the open form and returns what its status label then says.
  std::string runForm() {
    // The click puts "Aktion läuft …" into the status label before it returns. Without that the
    // wait below would end at once on the old text.
    click(app.shell.content, "Ausführen");
    pumpUntil([&] { return textOf(formStatus()) != "Aktion läuft …"; });
    // If the wait gives up, this returns "Aktion läuft …", and the caller's comparison then fails
    // with that text in its message.
    return textOf(formStatus());
  }
  void chooseUpload(const std::filesystem::path& file) {
    // The file control is a row whose first child is the path entry. Typing there selects the file
    // without opening a chooser dialog.
    GtkWidget* row = controlAfter("Videodatei");
    ASSERT_TRUE(row && GTK_IS_BOX(row));
    GList* kids = gtk_container_get_children(GTK_CONTAINER(row));
    gtk_entry_set_text(GTK_ENTRY(kids->data), file.c_str());
    g_list_free(kids);
  }
};

// Session requests in the service's request log.
std::size_t sessionsIn(const std::filesystem::path& log) {
  // A log that cannot be opened yields no lines, so the count is 0.
  std::ifstream in(log);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    // The spaces on both sides keep a longer action name that merely contains "session" from
    // counting.
    n += line.find(" action=session ") != std::string::npos ? 1 : 0;
  }
  return n;
}

TEST_F(DemoForms, APostAndAnUploadReachTheStandInService) {
  DemoService demo;
  if (!demo.start()) GTEST_SKIP() << "tidewhistle-demo is not built";
  tw::core::Config cfg;
  cfg.BaseURL = demo.url;
  startApp(cfg);
  GtkWidget* code = findFirst(root(), GTK_TYPE_ENTRY);
  ASSERT_NE(code, nullptr);
  gtk_entry_set_text(GTK_ENTRY(code), demo.code.c_str());
  click(root(), "Desktop koppeln");
  ASSERT_TRUE(waitForShell());

  click(sidebarOf(app), "Stream");
  ASSERT_TRUE(settle());
  openForm("Streamtitel ändern");
  gtk_entry_set_text(GTK_ENTRY(controlAfter("Titel")), "Neuer Titel");
  click(app.shell.content, "Ausführen");
  ASSERT_TRUE(pumpUntil([&] { return textOf(formStatus()) != "Aktion läuft …"; }));
  EXPECT_TRUE(textOf(formStatus()).starts_with("Stream gespeichert: „Neuer Titel“"))
      << textOf(formStatus());

  char tmpl[] = "/tmp/tw-demo-upload-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  const auto video = dir / "highlight.mp4";
  // The temporary stream closes at the end of this statement, so all 100000 bytes are written
  // before the form reads the file.
  std::ofstream(video, std::ios::binary) << std::string(100000, 'v');
  click(sidebarOf(app), "Uploads");
  ASSERT_TRUE(settle());
  openForm("Video hochladen");
  GtkWidget* row = controlAfter("Videodatei");
  ASSERT_TRUE(row && GTK_IS_BOX(row));
  GList* kids = gtk_container_get_children(GTK_CONTAINER(row));
  gtk_entry_set_text(GTK_ENTRY(kids->data), video.c_str());
  g_list_free(kids);
  click(app.shell.content, "Ausführen");
  ASSERT_TRUE(pumpUntil([&] { return textOf(formStatus()) != "Aktion läuft …"; }));
  const std::string shown = textOf(formStatus());
  EXPECT_TRUE(shown.starts_with("Upload empfangen: ")) << shown;
  EXPECT_NE(shown.find("highlight.mp4"), std::string::npos) << shown;
  // The test sets neither title nor visibility, so both must come from the values the form opened
  // with.
  EXPECT_NE(shown.find("Titel: „Highlights der Woche“, Sichtbarkeit: unlisted."), std::string::npos)
      << shown;
  std::filesystem::remove_all(dir);
}

// The service forgot every session (a restart, or its own expiry): the next
// post and upload renew the session once each and go through.
TEST_F(DemoForms, APostAndAnUploadAfterTheSessionsWereForgottenGoThrough) {
  char tmpl[] = "/tmp/tw-demo-renew-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  const auto log = dir / "requests.log";
  DemoService demo;
  if (!demo.start({"--log-requests", log.string()}))
    GTEST_SKIP() << "tidewhistle-demo is not built";
  pairWith(demo);

  click(sidebarOf(app), "Stream");
  ASSERT_TRUE(settle());
  openForm("Streamtitel ändern");
  gtk_entry_set_text(GTK_ENTRY(controlAfter("Titel")), "Nach dem Neustart");
  // Sessions are dropped only once the form is open. Done earlier, loading the section would renew
  // the session and the post would have nothing left to prove.
  ASSERT_TRUE(demo.forgetSessions());
  std::size_t sessions = sessionsIn(log);
  std::string shown = runForm();
  EXPECT_TRUE(shown.starts_with("Stream gespeichert: „Nach dem Neustart“")) << shown;
  // With 2 session lines before the run there must be 3 after it: 2 would mean no renewal, 4 a
  // repeated one.
  EXPECT_EQ(sessionsIn(log), sessions + 1);

  const auto video = dir / "nachher.mp4";
  std::ofstream(video, std::ios::binary) << std::string(200000, 'v');
  click(sidebarOf(app), "Uploads");
  ASSERT_TRUE(settle());
  openForm("Video hochladen");
  chooseUpload(video);
  ASSERT_TRUE(demo.forgetSessions());
  // The count is taken again because the title post and the page change may have added session
  // lines.
  sessions = sessionsIn(log);
  shown = runForm();
  EXPECT_TRUE(shown.starts_with("Upload empfangen: ")) << shown;
  EXPECT_NE(shown.find("nachher.mp4"), std::string::npos) << shown;
  EXPECT_EQ(sessionsIn(log), sessions + 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
