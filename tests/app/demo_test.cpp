// The whole way against the stand-in service: pair with its code, browse, and
// leave a screenshot of the shell in the build directory for review.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "harness.h"

using namespace tw::test;

namespace {

// The stand-in service as a child process; its first two output lines carry
// the base URL and the pairing code.
class DemoService {
 public:
  bool start() {
    const std::string exe = std::string(TW_BINARY_DIR) + "/demo/tidewhistle-demo";
    if (access(exe.c_str(), X_OK) != 0) return false;
    int out[2];
    if (pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execl(exe.c_str(), exe.c_str(), "--port", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[512];
    for (int i = 0; i < 2 && std::fgets(line, sizeof line, f); ++i) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      if (s.starts_with("Base URL: ")) url = s.substr(10);
      if (s.starts_with("Pairing code: ")) code = s.substr(14);
    }
    std::fclose(f);
    return !url.empty() && !code.empty();
  }
  ~DemoService() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  std::string url, code;

 private:
  pid_t pid_ = -1;
};

bool savePNG(GtkWidget* win, const std::string& path) {
  const int w = gtk_widget_get_allocated_width(win);
  const int h = gtk_widget_get_allocated_height(win);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  // Drawn off screen, so other test windows on the same display cannot cover it.
  gtk_widget_draw(win, cr);
  cairo_destroy(cr);
  const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

class Demo : public WindowTest {};

TEST_F(Demo, PairBrowseAndScreenshotTheShell) {
  DemoService demo;
  if (!demo.start()) GTEST_SKIP() << "tidewhistle-demo is not built";
  tw::core::Config cfg;
  cfg.BaseURL = demo.url;
  startApp(cfg);
  GtkWidget* entry = findFirst(root(), GTK_TYPE_ENTRY);
  ASSERT_NE(entry, nullptr);
  pumpFor(300ms);
  EXPECT_TRUE(savePNG(app.win, std::string(TW_BINARY_DIR) + "/pairing.png"));
  gtk_entry_set_text(GTK_ENTRY(entry), demo.code.c_str());
  gtk_button_clicked(GTK_BUTTON(findButton(root(), "Desktop koppeln")));
  ASSERT_TRUE(waitForShell());
  ASSERT_EQ(findLabelStartingWith(app.content, "Bereich konnte nicht"), nullptr);
  EXPECT_FALSE(buttonTexts(app.sidebar).empty());
  EXPECT_FALSE(labelTexts(app.content).empty());
  // Let the window reach its size and draw.
  pumpFor(300ms);
  const std::string png = std::string(TW_BINARY_DIR) + "/shell.png";
  EXPECT_TRUE(savePNG(app.win, png)) << png;

  // Every section of the demo loads without an error page.
  for (const auto& s : app.manifest.Sections) {
    SCOPED_TRACE(s.ID);
    gtk_button_clicked(GTK_BUTTON(findButton(app.sidebar, s.Title)));
    ASSERT_TRUE(settle());
    EXPECT_EQ(findLabelStartingWith(app.content, "Bereich konnte nicht"), nullptr);
    EXPECT_NE(findLabel(app.content, s.Title), nullptr);
  }
}

}  // namespace
