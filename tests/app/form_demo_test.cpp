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

class DemoForms : public ActionTest {};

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
  EXPECT_NE(shown.find("Titel: „Highlights der Woche“, Sichtbarkeit: unlisted."), std::string::npos)
      << shown;
  std::filesystem::remove_all(dir);
}

}  // namespace
