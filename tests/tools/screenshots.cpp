// Drives the real window against the stand-in service and saves the screens
// the README shows: pairing, the shell with the overview, a form page with
// every control type, an upload in progress and the microphone page.
//   tw_screenshots OUTDIR BASE_URL PAIRING_CODE
// Run by scripts/screenshots under Xvfb; the microphone page needs the
// stand-in recognizer in TIDEWHISTLE_WHISPER_STREAM / _MODEL.
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/app.h"
#include "app/harness.h"
#include "app/runtime/main_loop.h"
#include "app/window.h"

using namespace tw::test;

namespace {

std::string outDir;
int failures = 0;

void fail(const std::string& what) {
  std::fprintf(stderr, "screenshots: %s\n", what.c_str());
  ++failures;
}

// Draws the window into outDir/name right after one of its frames has been
// painted: the window is then laid out whole, also while something on it
// keeps changing (an upload's progress). Drawn between a change and its
// layout, GTK draws nothing.
void drawAfterFrame(GtkWidget* win, const std::string& name) {
  struct Shot {
    GtkWidget* win;
    std::string path;
    bool done = false;
  } shot{win, outDir + "/" + name};
  GdkFrameClock* clock = gtk_widget_get_frame_clock(win);
  const gulong id = g_signal_connect(
      clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        if (s->done) return;
        s->done = true;
        const int w = gtk_widget_get_allocated_width(s->win);
        const int h = gtk_widget_get_allocated_height(s->win);
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        cairo_t* cr = cairo_create(surface);
        gtk_widget_draw(s->win, cr);
        cairo_destroy(cr);
        if (cairo_surface_write_to_png(surface, s->path.c_str()) != CAIRO_STATUS_SUCCESS) {
          fail(s->path);
        }
        cairo_surface_destroy(surface);
      }),
      &shot);
  gtk_widget_queue_draw(win);
  if (!pumpUntil([&] { return shot.done; })) fail("no frame for " + name);
  g_signal_handler_disconnect(clock, id);
  std::printf("%s\n", shot.path.c_str());
}

void save(GtkWidget* win, const std::string& name) {
  // Let the last change reach its size and be drawn.
  pumpFor(std::chrono::milliseconds(400));
  drawAfterFrame(win, name);
}

bool click(GtkWidget* root, const char* text) {
  GtkWidget* b = findButton(root, text);
  if (!b) {
    fail(std::string("no button ") + text);
    return false;
  }
  gtk_button_clicked(GTK_BUTTON(b));
  return true;
}

bool sectionShown(tw::app::App& app) {
  return app.shell.content && !findLabel(app.shell.content, "Lade Bereich …") &&
         tw::app::bridgeStats().queueEntries == 0 && tw::app::bridgeStats().runningTasks == 0;
}

GtkWidget* progressBar(GtkWidget* root) {
  return findFirst(root, GTK_TYPE_PROGRESS_BAR);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s OUTDIR BASE_URL PAIRING_CODE\n", argv[0]);
    return 2;
  }
  outDir = argv[1];
  ConfigHome home;
  initGtk();
  auto* app = new tw::app::App;
  app->cfg.BaseURL = argv[2];
  tw::app::init(*app);

  save(app->win, "pairing.png");
  gtk_entry_set_text(GTK_ENTRY(findFirst(app->root, GTK_TYPE_ENTRY)), argv[3]);
  click(app->root, "Desktop koppeln");
  if (!pumpUntil([&] { return sidebarOf(*app) && sectionShown(*app); }))
    fail("the shell did not come");
  save(app->win, "shell-overview.png");

  // The upload form has a field of every type.
  click(sidebarOf(*app), "Uploads");
  pumpUntil([&] { return sectionShown(*app); });
  click(app->shell.content, "Video hochladen");
  pumpUntil([&] { return findButton(app->shell.content, "Ausführen") != nullptr; });
  save(app->win, "form-upload.png");

  // A large file, so that the upload is still running when it is drawn.
  const std::string video = home.dir().string() + "/Highlights.mp4";
  {
    std::ofstream out(video, std::ios::binary);
    out.seekp(96 * 1024 * 1024 - 1);
    out.put('\0');
  }
  GtkWidget* fileEntry = nullptr;
  for (GtkWidget* w : descendants(app->shell.content)) {
    if (GTK_IS_ENTRY(w) && textOf(w).empty()) {
      fileEntry = w;
      break;
    }
  }
  if (!fileEntry)
    fail("no file entry");
  else
    gtk_entry_set_text(GTK_ENTRY(fileEntry), video.c_str());
  click(app->shell.content, "Ausführen");
  if (pumpUntil([&] {
        GtkWidget* bar = progressBar(app->shell.content);
        const double f = bar ? gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar)) : 0;
        return f > 0.15 && f < 0.9;
      })) {
    // The progress bar stands at the foot of the form: scrolled into view.
    if (GtkWidget* page = findFirst(app->shell.content, GTK_TYPE_SCROLLED_WINDOW)) {
      GtkAdjustment* v = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(page));
      gtk_adjustment_set_value(v, gtk_adjustment_get_upper(v) - gtk_adjustment_get_page_size(v));
    }
    // Drawn at once: the upload goes on meanwhile.
    drawAfterFrame(app->win, "upload-progress.png");
  } else {
    fail("no upload progress seen");
  }
  settle();

  click(app->root, "Mikrofon");
  if (!pumpUntil([&] { return findFirst(app->shell.content, GTK_TYPE_COMBO_BOX) != nullptr; }))
    fail("the microphone page found no devices");
  save(app->win, "microphone.png");
  return failures == 0 ? 0 : 1;
}
