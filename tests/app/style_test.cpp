// The style sheet in the dark theme: it parses whole, and the controls of
// form pages are filled with the sheet's input colour, not the theme's greys.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include "app/runtime/widgets.h"
#include "app/screens/select_control.h"
#include "app/window.h"
#include "harness.h"

using namespace tw::test;

namespace {

TEST(Style, SheetParsesWithoutErrors) {
  initGtk();
  GtkCssProvider* provider = gtk_css_provider_new();
  std::string errors;
  g_signal_connect(provider, "parsing-error",
                   G_CALLBACK(+[](GtkCssProvider*, GtkCssSection* s, GError* e, gpointer data) {
                     *static_cast<std::string*>(data) +=
                         "line " + std::to_string(gtk_css_section_get_start_line(s) + 1) + ": " +
                         e->message + "\n";
                   }),
                   &errors);
  gtk_css_provider_load_from_data(provider, tw::app::styleSheet(), -1, nullptr);
  g_object_unref(provider);
  EXPECT_EQ(errors, "");
}

// The colour drawn at a point of the widget, as 0xRRGGBB.
unsigned pixelAt(GtkWidget* w, int x, int y) {
  const int width = gtk_widget_get_allocated_width(w);
  const int height = gtk_widget_get_allocated_height(w);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 0, 1);  // what nothing drawn would show
  cairo_paint(cr);
  gtk_widget_draw(w, cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  const auto* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  const unsigned px = reinterpret_cast<const std::uint32_t*>(row)[x] & 0xffffff;
  cairo_surface_destroy(s);
  return px;
}

bool near(unsigned a, unsigned b) {
  for (int shift : {0, 8, 16}) {
    const int d = static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff);
    if (d < -8 || d > 8) return false;
  }
  return true;
}

TEST(Style, ComboBoxTextViewAndOptionListUseTheSheetsInputFill) {
  initGtk();
  tw::app::applyCSS();
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* col = tw::app::box(GTK_ORIENTATION_VERTICAL, 10);
  tw::app::addStyleClass(col, tw::app::kStyleScope);
  GtkWidget* combo = gtk_combo_box_text_new();
  GtkWidget* view = gtk_text_view_new();
  tw::core::Field many;
  many.Type = "select";
  for (std::size_t i = 0; i <= tw::app::kMenuOptions; ++i) many.Options.push_back({"v", "x"});
  GtkWidget* listView = nullptr;
  GtkWidget* list = tw::app::selectControl(many, &listView);
  gtk_widget_set_size_request(combo, 300, -1);
  gtk_widget_set_size_request(view, 300, 120);
  gtk_widget_set_size_request(list, 300, -1);
  tw::app::pack(col, combo, false, 0);
  tw::app::pack(col, view, false, 0);
  tw::app::pack(col, list, false, 0);
  gtk_container_add(GTK_CONTAINER(win), col);
  gtk_widget_show_all(win);
  // A list settles its size only once it has been drawn.
  bool listDrawn = false;
  g_signal_connect(listView, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer drawn) {
                     *static_cast<bool*>(drawn) = true;
                     return FALSE;
                   }),
                   &listDrawn);
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_allocated_height(view) >= 120 && listDrawn; }));
  // That first draw may have asked for a new layout, which the next frame
  // would make; a widget is drawn below only once it is laid out.
  gtk_container_check_resize(GTK_CONTAINER(win));

  constexpr unsigned kInputFill = 0x090d17;  // entry, textview, combobox in the sheet
  struct Case {
    const char* control;
    GtkWidget* w;
  };
  for (const Case& c :
       {Case{"combo box", combo}, Case{"text view", view}, Case{"option list", list}}) {
    SCOPED_TRACE(c.control);
    const int w = gtk_widget_get_allocated_width(c.w), h = gtk_widget_get_allocated_height(c.w);
    // Away from the border, the arrow and any text.
    const unsigned px = pixelAt(c.w, w / 2, h / 2);
    EXPECT_TRUE(near(px, kInputFill)) << std::hex << "0x" << px;
  }
  gtk_widget_destroy(win);
}

// The first label below w (internal children too) whose text is `text`.
GtkWidget* labelBelow(GtkWidget* w, const char* text) {
  if (GTK_IS_LABEL(w) && std::string(gtk_label_get_text(GTK_LABEL(w))) == text) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GtkWidget* found = nullptr;
  std::pair<const char*, GtkWidget**> want{text, &found};
  gtk_container_forall(
      GTK_CONTAINER(w),
      +[](GtkWidget* child, gpointer data) {
        auto* w = static_cast<std::pair<const char*, GtkWidget**>*>(data);
        if (!*w->second) *w->second = labelBelow(child, w->first);
      },
      &want);
  return found;
}

struct Look {
  int size;  // points, in Pango units
  int weight;
  GdkRGBA color;
};

Look lookOf(GtkWidget* w) {
  GtkStyleContext* ctx = gtk_widget_get_style_context(w);
  PangoFontDescription* font = nullptr;
  gtk_style_context_get(ctx, gtk_style_context_get_state(ctx), "font", &font, nullptr);
  Look look{pango_font_description_get_size(font), pango_font_description_get_weight(font), {}};
  pango_font_description_free(font);
  gtk_style_context_get_color(ctx, gtk_style_context_get_state(ctx), &look.color);
  return look;
}

bool sheetsText(const GdkRGBA& c) {  // #f3f6ff, the sheet's text colour
  return std::abs(c.red * 255 - 0xf3) < 1 && std::abs(c.green * 255 - 0xf6) < 1 &&
         std::abs(c.blue * 255 - 0xff) < 1;
}

// The title bar GTK draws itself (client-side decorations, as on Wayland)
// and a window GTK makes (a dialog) keep the theme's look under the sheet;
// the program's own page title, inside its root screen, takes the sheet's.
TEST(Style, TheSheetReachesOnlyTheProgramsOwnWidgets) {
  initGtk();
  tw::app::applyCSS();
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(bar), "Fenstertitel");
  gtk_window_set_titlebar(GTK_WINDOW(win), bar);
  GtkWidget* root = tw::app::box(GTK_ORIENTATION_VERTICAL, 0);
  tw::app::addStyleClass(root, tw::app::kStyleScope);
  GtkWidget* pageTitle = tw::app::label("Seitentitel", "title");
  tw::app::pack(root, pageTitle, false, 0);
  gtk_container_add(GTK_CONTAINER(win), root);
  // A window of GTK's making, with a label of the theme's default look.
  GtkWidget* dialog = gtk_dialog_new();
  GtkWidget* plain = gtk_label_new("Dialogtext");
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), plain);
  gtk_widget_show_all(win);
  gtk_widget_show_all(dialog);
  ASSERT_TRUE(
      pumpUntil([&] { return gtk_widget_get_mapped(win) && gtk_widget_get_mapped(dialog); }));
  // "solid-csd" where nothing composites (Xvfb), "csd" with shadows.
  GtkStyleContext* frame = gtk_widget_get_style_context(win);
  ASSERT_TRUE(gtk_style_context_has_class(frame, "csd") ||
              gtk_style_context_has_class(frame, "solid-csd"))
      << "client-side decorations";

  GtkWidget* barTitle = labelBelow(bar, "Fenstertitel");
  ASSERT_NE(barTitle, nullptr);
  ASSERT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(barTitle), "title"));
  const Look theme = lookOf(plain);
  const Look inBar = lookOf(barTitle);
  const Look page = lookOf(pageTitle);
  EXPECT_EQ(page.size, 25 * PANGO_SCALE * 72 / 96) << "25 px in points";
  EXPECT_EQ(page.weight, 800);
  EXPECT_TRUE(sheetsText(page.color));
  EXPECT_EQ(inBar.size, theme.size) << "the theme's size, not the page title's 25 px";
  EXPECT_NE(inBar.weight, 800);
  EXPECT_FALSE(sheetsText(inBar.color));
  EXPECT_FALSE(sheetsText(theme.color));
  gtk_widget_destroy(dialog);
  gtk_widget_destroy(win);
}

}  // namespace
