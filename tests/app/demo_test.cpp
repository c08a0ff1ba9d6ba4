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
  ASSERT_EQ(findLabelStartingWith(app.shell.content, "Bereich konnte nicht"), nullptr);
  EXPECT_FALSE(buttonTexts(sidebarOf(app)).empty());
  EXPECT_FALSE(labelTexts(app.shell.content).empty());
  // Let the window reach its size and draw.
  pumpFor(300ms);
  const std::string png = std::string(TW_BINARY_DIR) + "/shell.png";
  EXPECT_TRUE(savePNG(app.win, png)) << png;

  // Every section of the demo loads without an error page.
  for (const auto& s : app.connection.manifest.Sections) {
    SCOPED_TRACE(s.ID);
    gtk_button_clicked(GTK_BUTTON(findButton(sidebarOf(app), s.Title)));
    ASSERT_TRUE(settle());
    EXPECT_EQ(findLabelStartingWith(app.shell.content, "Bereich konnte nicht"), nullptr);
    EXPECT_NE(findLabel(app.shell.content, s.Title), nullptr);
  }
}

}  // namespace
