// File fields: the chooser dialog driven in-process, multipart uploads as the
// endpoint receives them, the progress bar while an upload runs, and results
// or chosen paths that arrive after the form is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/screens/action_buttons.h"
#include "form_fixture.h"
#include "support/loopback.h"

using namespace tw::test;

namespace {

// Fixture for file field tests: each test gets its own temporary directory for the files it
// uploads, and the form comes from the JSON of uploadAction(). Tests open the form, fill the file
// entry by hand or through a scripted chooser, click "Ausführen", then compare the status text and
// the parts recorded by `ep`.
class Upload : public ActionTest {
 protected:
  void SetUp() override {
    // The chooser keeps its view settings in GSettings; with no session bus
    // here, keep them in memory instead of failing to reach dconf.
    setenv("GSETTINGS_BACKEND", "memory", 0);
    // Runs after the setenv because GSettings picks its default backend once per process, so a
    // later change would have no effect. The 0 above keeps a backend that the environment already
    // names.
    ActionTest::SetUp();
    // mkdtemp replaces the XXXXXX in place, so this has to be a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/tw-upload-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  // The directory goes last, so the files still exist while the base fixture shuts down.
  void TearDown() override {
    ActionTest::TearDown();
    std::filesystem::remove_all(dir);
  }
  // One hidden value, one prefilled text field and one file field. With the csrf token in front
  // they arrive as four parts, csrf, kanal, titel, datei, which is why tests read the file from
  // parts[3].
  std::string uploadAction() {
    return std::string(R"([{"id":"u","label":"Hochladen","kind":"post","multipart":true,)") +
           R"("endpoint":")" + ep.url("/dash/upload.php") + R"(","hidden":{"kanal":"k1"},)" +
           R"("fields":[{"name":"titel","label":"Titel","value":"T"},)" +
           R"({"name":"datei","label":"Datei","type":"file"}]}])";
  }
  // The file field's control is a box whose first child is the path entry. Returns null if no box
  // follows the label "Datei". The pointer belongs to the page now shown, so look it up again once
  // a form has been reopened.
  GtkWidget* fileEntry() {
    GtkWidget* row = controlAfter("Datei");
    if (!row || !GTK_IS_BOX(row)) return nullptr;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(row));
    GtkWidget* entry = GTK_WIDGET(kids->data);
    // Frees only the list cells; the widgets still belong to the box.
    g_list_free(kids);
    return entry;
  }
  // Null means that no bar is in the content area, which the tests use as proof that it was
  // removed.
  GtkWidget* progressBar() { return findFirst(app.shell.content, GTK_TYPE_PROGRESS_BAR); }
  // Binary mode and std::string keep NUL bytes and line ends as given. The temporary stream is
  // destroyed at the end of its statement, so the file is flushed and closed before its path is
  // returned.
  std::string write(const std::string& name, const std::string& content) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  std::filesystem::path dir;
};

TEST_F(Upload, AFileChosenInTheDialogIsUploadedWithTheOtherFields) {
  // The explicit length is needed because the NUL after "Inhalt" would otherwise end the string at
  // 6 bytes instead of 19. The bytes also include one that is invalid in UTF-8 and a line break
  // followed by two dashes, the way a multipart delimiter begins.
  const std::string content("Inhalt\0\xff bin\xc3\xa4r\r\n--", 19);
  const std::string path = write("bericht.txt", content);
  showActions(uploadAction());
  openForm("Hochladen");

  ChooserScript script;
  script.path = path;
  // Must be armed before the click, since the click does not return until the dialog has closed.
  // The script is filled in meanwhile, so it has to stay alive until then.
  driveNextChooser(script);
  click(app.shell.content, "Datei wählen");  // returns when the dialog has closed
  ASSERT_TRUE(script.seen);
  EXPECT_EQ(script.title, "Datei auswählen");
  EXPECT_EQ(script.buttons, (std::vector<std::string>{"Auswählen", "Abbrechen"}));
  EXPECT_EQ(script.transientFor, GTK_WINDOW(app.win));
  EXPECT_TRUE(script.modal);
  EXPECT_EQ(textOf(fileEntry()), path);
  EXPECT_EQ(chooserDialogsAlive(), 0) << "the chooser is released";

  click(app.shell.content, "Ausführen");
  ASSERT_TRUE(pumpUntil([&] { return textOf(formStatus()) == "Gespeichert."; }));
  ASSERT_EQ(ep.count(), 1U);
  const Posted post = ep.posts()[0];
  EXPECT_EQ(post.path, "/dash/upload.php");
  EXPECT_TRUE(post.contentType.starts_with("multipart/form-data; boundary=")) << post.contentType;
  EXPECT_EQ(post.userAgent, "Tidewhistle-Desktop/0.1.2-alpha");
  EXPECT_EQ(post.authorization, "");
  // Comparing whole vectors also fixes the order and rules out extra parts. Plain fields carry no
  // filename or type, and the file is sent under its base name, without the temporary directory.
  EXPECT_EQ(post.parts, (std::vector<Part>{
                            {"csrf", "", "", "c5rf"},
                            {"kanal", "", "", "k1"},
                            {"titel", "", "", "T"},
                            {"datei", "bericht.txt", "application/octet-stream", content},
                        }));
  EXPECT_EQ(progressBar(), nullptr) << "the bar goes with the result";
}

// A file part's path comes from its own field's control only: another
// control of the same name, whose value the service chose (a preselected
// option, a prefilled entry), never names the file to upload.
TEST_F(Upload, OnlyTheFileFieldsOwnControlNamesTheFile) {
  const std::string secret = write("id_rsa", "GEHEIM");
  const std::string chosen = write("gewaehlt.txt", "gewählt");
  const std::string secretJSON = "\"" + secret + "\"";
  // The second field varies but shares the name "datei" with the file field, so a lookup by name
  // alone could pick the wrong control.
  auto action = [&](const char* label, const std::string& other) {
    return std::string(R"({"id":"u","label":")") + label +
           R"(","kind":"post","multipart":true,"endpoint":")" + ep.url("/dash/upload.php") +
           R"(","fields":[{"name":"datei","label":"Datei","type":"file"},)" + other + "]}";
  };
  showActions(
      "[" +
      action("Vorbelegte Auswahl", R"({"name":"datei","label":"Ablage","type":"select","value":)" +
                                       secretJSON + R"(,"options":[{"value":)" + secretJSON +
                                       R"(,"label":"Schlüssel"}]})") +
      "," +
      action("Vorbelegter Text", R"({"name":"datei","label":"Pfad","value":)" + secretJSON + "}") +
      "]");
  struct Case {
    const char* action;
    std::string typed;  // into the file field's own entry
    std::vector<Part> parts;
  };
  // In the first case the file entry stays empty: no file part is sent, and the select's value
  // goes out as plain text, the path itself and not "GEHEIM". In the second, both controls send a
  // part named "datei", but only the typed path is read as a file.
  const std::vector<Case> cases = {
      {"Vorbelegte Auswahl", "", {{"csrf", "", "", "c5rf"}, {"datei", "", "", secret}}},
      {"Vorbelegter Text",
       chosen,
       {{"csrf", "", "", "c5rf"},
        {"datei", "gewaehlt.txt", "application/octet-stream", "gewählt"},
        {"datei", "", "", secret}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    openForm(c.action);
    gtk_entry_set_text(GTK_ENTRY(fileEntry()), c.typed.c_str());
    // The endpoint's count carries on from case to case, so each case checks for one more than
    // before.
    const std::size_t before = ep.count();
    click(app.shell.content, "Ausführen");
    ASSERT_TRUE(pumpUntil([&] { return textOf(formStatus()) == "Gespeichert."; }))
        << textOf(formStatus());
    ASSERT_EQ(ep.count(), before + 1);
    EXPECT_EQ(ep.posts().back().parts, c.parts);
    // Back to the section, where the next case finds its action button.
    click(app.shell.content, "← Zurück");
    ASSERT_TRUE(pumpUntil([&] { return sectionShown(); }));
  }
}

// A file whose name is not UTF-8 is shown with its name repaired, and
// uploaded from its real path; a path typed over it afterwards counts as typed.
TEST_F(Upload, AFileNameThatIsNotUTF8IsUploadedFromItsRealPath) {
  const std::string path = write("bericht-\xff.txt", "Inhalt");
  const std::string typed = write("getippt.txt", "von Hand");
  showActions(uploadAction());
  openForm("Hochladen");

  ChooserScript script;
  script.path = path;
  driveNextChooser(script);
  click(app.shell.content, "Datei wählen");
  ASSERT_TRUE(script.seen);
  EXPECT_EQ(textOf(fileEntry()), (dir / "bericht-\uFFFD.txt").string());

  click(app.shell.content, "Ausführen");
  // Waits for any result, not just success, so that a failure shows its text in the next check
  // instead of a bare timeout.
  ASSERT_TRUE(pumpUntil([&] { return textOf(formStatus()) != "Aktion läuft …"; }));
  EXPECT_EQ(textOf(formStatus()), "Gespeichert.");
  ASSERT_EQ(ep.count(), 1U);
  const auto parts = ep.posts()[0].parts;
  ASSERT_EQ(parts.size(), 4U);
  // The name sent is the repaired one, yet no file exists under that name; receiving "Inhalt"
  // shows that the real path was opened.
  EXPECT_EQ(parts[3], (Part{"datei", "bericht-\uFFFD.txt", "application/octet-stream", "Inhalt"}));

  gtk_entry_set_text(GTK_ENTRY(fileEntry()), typed.c_str());
  click(app.shell.content, "Ausführen");
  // The first run already left "Gespeichert." behind, so the request count is what tells the
  // second upload apart.
  ASSERT_TRUE(pumpUntil([&] { return ep.count() == 2; }));
  ASSERT_TRUE(settle());
  ASSERT_EQ(ep.posts()[1].parts.size(), 4U);
  EXPECT_EQ(ep.posts()[1].parts[3],
            (Part{"datei", "getippt.txt", "application/octet-stream", "von Hand"}));
}

TEST_F(Upload, ACancelledChooserLeavesTheEntryAlone) {
  showActions(uploadAction());
  openForm("Hochladen");
  gtk_entry_set_text(GTK_ENTRY(fileEntry()), "/von/hand/getippt");

  ChooserScript script;
  script.path = write("egal.txt", "x");
  // A path is set as well, so the test shows that the response decides and not the selection.
  script.response = GTK_RESPONSE_CANCEL;
  driveNextChooser(script);
  click(app.shell.content, "Datei wählen");
  ASSERT_TRUE(script.seen);
  EXPECT_EQ(textOf(fileEntry()), "/von/hand/getippt");
  EXPECT_EQ(chooserDialogsAlive(), 0) << "the chooser is released";

  // Closing the dialog by the window manager is no choice either.
  ChooserScript closed;
  closed.response = GTK_RESPONSE_DELETE_EVENT;
  driveNextChooser(closed);
  click(app.shell.content, "Datei wählen");
  ASSERT_TRUE(closed.seen);
  EXPECT_EQ(textOf(fileEntry()), "/von/hand/getippt");
  EXPECT_EQ(chooserDialogsAlive(), 0);
}

TEST_F(Upload, APathChosenAfterThePageWasReplacedIsDropped) {
  showActions(uploadAction());
  openForm("Hochladen");
  GtkWidget* entry = fileEntry();
  // GObject sets `entry` to null when the widget is destroyed, which makes its end visible without
  // touching freed memory.
  g_object_add_weak_pointer(G_OBJECT(entry), reinterpret_cast<gpointer*>(&entry));

  ChooserScript script;
  script.path = write("spaet.txt", "x");
  // While the dialog is open, the form is replaced behind it.
  script.beforeResponse = [&] { click(app.shell.content, "← Zurück"); };
  driveNextChooser(script);
  click(app.shell.content, "Datei wählen");
  ASSERT_TRUE(script.seen);
  EXPECT_EQ(entry, nullptr) << "the form page was destroyed behind the chooser";
  ASSERT_TRUE(pumpUntil([&] { return sectionShown(); }));
  // Searches the whole window, since the late path must not land in some other widget either.
  for (GtkWidget* w : descendants(app.root)) {
    EXPECT_NE(textOf(w), script.path);
  }
  ASSERT_TRUE(settle());
  EXPECT_EQ(ep.count(), 0U);
  // If the entry is still alive, the weak pointer must go before this local does, or GObject would
  // later write into a dead stack frame.
  if (entry) g_object_remove_weak_pointer(G_OBJECT(entry), reinterpret_cast<gpointer*>(&entry));
}

// A large sparse file: the endpoint stops reading after 1 MiB, so the upload
// stays in flight with only part of the body sent.
constexpr std::uint64_t kBigFile = 32ULL << 20;

// ftruncate sets the size without writing data, so 33,554,432 bytes take almost no disk space and
// read back as zeros.
std::string sparseFile(const std::filesystem::path& dir) {
  const auto path = dir / "gross.bin";
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  // EXPECT, because gtest's ASSERT macros only work in functions returning void.
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(kBigFile)), 0);
  ::close(fd);
  return path.string();
}

TEST_F(Upload, AProgressBarShowsUnderTheStatusWhileTheUploadRuns) {
  const std::string path = sparseFile(dir);
  showActions(uploadAction());
  openForm("Hochladen");
  gtk_entry_set_text(GTK_ENTRY(fileEntry()), path.c_str());
  // Set before the click so that the upload meets the limit: 1,048,576 of 33,554,432 bytes are
  // read, and the rest waits for ep.open().
  ep.stallAfter(1 << 20);
  click(app.shell.content, "Ausführen");

  // The bar may exist before any bytes are counted, so wait for a fraction above zero too.
  ASSERT_TRUE(pumpUntil([&] {
    return progressBar() && gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(progressBar())) > 0;
  }));
  GtkWidget* bar = progressBar();
  const double partial = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar));
  EXPECT_LT(partial, 1.0);
  EXPECT_EQ(textOf(formStatus()), "Aktion läuft …") << "the texts stay as they are";
  // Right under the status label.
  GList* kids = gtk_container_get_children(GTK_CONTAINER(pageBox()));
  const int statusAt = g_list_index(kids, formStatus());
  EXPECT_EQ(g_list_index(kids, bar), statusAt + 1);
  g_list_free(kids);
  EXPECT_TRUE(gtk_widget_get_visible(bar));

  ep.open();
  ASSERT_TRUE(pumpUntil([&] { return textOf(formStatus()) == "Gespeichert."; }));
  EXPECT_EQ(progressBar(), nullptr);
  ASSERT_EQ(ep.count(), 1U);
  const auto parts = ep.posts()[0].parts;
  ASSERT_EQ(parts.size(), 4U);
  EXPECT_EQ(parts[3].filename, "gross.bin");
  // The full size shows that nothing was lost across the stall.
  EXPECT_EQ(parts[3].content.size(), kBigFile);
}

// A proxy that answers 200 early and then drops the connection mid-upload:
// the form shows a failure, never a success.
TEST_F(Upload, AnUploadCutShortIsAFailure) {
  // Promises 100 bytes but delivers the 10 of "angefangen", so the response is incomplete despite
  // its 200.
  RawServer cutting([](const RawRequest&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nangefangen");
  });
  cutting.throttle(0);
  showActions(std::string(R"([{"id":"u","label":"Hochladen","kind":"post","multipart":true,)") +
              R"("endpoint":")" + cutting.base() + R"(/up",)" +
              R"("fields":[{"name":"datei","label":"Datei","type":"file"}]}])");
  openForm("Hochladen");
  // Larger than loopback's socket buffers, so the cut comes mid-upload.
  const std::string path = (dir / "gross.bin").string();
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(64) << 20), 0);
    ::close(fd);
  }
  gtk_entry_set_text(GTK_ENTRY(fileEntry()), path.c_str());
  click(app.shell.content, "Ausführen");
  ASSERT_TRUE(pumpUntil([&] { return textOf(formStatus()) != "Aktion läuft …"; }));
  const std::string shown = textOf(formStatus());
  // Only the start is compared; what follows depends on how the broken connection surfaces.
  EXPECT_TRUE(shown.starts_with("Fehler: Post \"" + cutting.base() + "/up\": ")) << shown;
  EXPECT_EQ(progressBar(), nullptr);
}

TEST_F(Upload, AnUploadFailureShowsOnTheFormAndTheBarGoes) {
  showActions(uploadAction());
  openForm("Hochladen");
  gtk_entry_set_text(GTK_ENTRY(fileEntry()), write("klein.txt", "abc").c_str());
  ep.setStatus(413);
  click(app.shell.content, "Ausführen");
  ASSERT_TRUE(pumpUntil([&] {
    return textOf(formStatus()) ==
           "Fehler: HTTP 413: Die Datei ist größer, als der Server annimmt.";
  }));
  EXPECT_EQ(progressBar(), nullptr);

  // A file that cannot be opened fails before anything is sent.
  gtk_entry_set_text(GTK_ENTRY(fileEntry()), (dir / "fehlt.txt").c_str());
  click(app.shell.content, "Ausführen");
  ASSERT_TRUE(pumpUntil([&] { return textOf(formStatus()) != "Aktion läuft …"; }));
  EXPECT_TRUE(textOf(formStatus()).starts_with("Fehler: ")) << textOf(formStatus());
  // The file name tells this failure from the 413 text of the first run.
  EXPECT_NE(textOf(formStatus()).find("fehlt.txt"), std::string::npos) << textOf(formStatus());
  // Still the one request from the 413 run.
  EXPECT_EQ(ep.count(), 1U);
}

TEST_F(Upload, AnUploadWhoseFormIsGoneReportsInTheStatusLine) {
  const std::string path = sparseFile(dir);
  showActions(uploadAction());
  openForm("Hochladen");
  gtk_entry_set_text(GTK_ENTRY(fileEntry()), path.c_str());
  ep.stallAfter(1 << 20);
  click(app.shell.content, "Ausführen");
  ASSERT_TRUE(pumpUntil([&] { return progressBar() != nullptr; }));
  GtkWidget* bar = progressBar();
  // Nulled by GObject when the bar is destroyed along with its page.
  g_object_add_weak_pointer(G_OBJECT(bar), reinterpret_cast<gpointer*>(&bar));

  click(app.shell.content, "← Zurück");
  ASSERT_TRUE(pumpUntil([&] { return sectionShown(); }));
  EXPECT_EQ(bar, nullptr);
  // Progress keeps coming while the rest of the body is read, with no page.
  ep.open();
  // With the form gone, the result has to appear in the shell's status line, which may still be
  // null while waiting.
  ASSERT_TRUE(
      pumpUntil([&] { return app.shell.status && textOf(app.shell.status) == "Gespeichert."; }));
  EXPECT_FALSE(hasClass(app.shell.status, "danger"));
  // Progress that arrived late must not have brought up a new bar on the section page.
  EXPECT_EQ(progressBar(), nullptr);
  EXPECT_TRUE(sectionShown());
  if (bar) g_object_remove_weak_pointer(G_OBJECT(bar), reinterpret_cast<gpointer*>(&bar));
}

}  // namespace
