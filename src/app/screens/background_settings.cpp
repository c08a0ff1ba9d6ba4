// The microphone page's two check boxes for the background mode
// (background_mode.h) and the login entry (autostart.h).
#include "app/screens/background_settings.h"

#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/desktop/autostart.h"
#include "app/desktop/tray_item.h"
#include "app/runtime/gtk_text.h"
#include "app/runtime/main_loop.h"
#include "app/runtime/widgets.h"
#include "app/save_settings.h"
#include "app/screens/status_line.h"

namespace tw::app {
namespace {

// A check box with its line of explanation below it.
GtkWidget* checkRow(GtkWidget* parent, std::string_view text, std::string_view explanation,
                    bool active) {
  GtkWidget* check = nullptr;
  withC(text, [&](const char* t) { check = gtk_check_button_new_with_label(t); });
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), active);
  pack(parent, check, false, 0);
  pack(parent, label(explanation, "muted"), false, 0);
  return check;
}

}  // namespace

GtkWidget* backgroundSettings(App& app) {
  GtkWidget* block = box(GTK_ORIENTATION_VERTICAL, 6);
  pack(block, label("IM HINTERGRUND", "eyebrow"), false, 0);
  App* a = &app;

  GtkWidget* keep = checkRow(block, "Im Hintergrund weiterlaufen",
                             "Schließen blendet das Fenster nur aus: Sprachbefehl und Clip-Kürzel "
                             "bleiben aktiv, Strg+Q beendet Tidewhistle ganz.",
                             app.cfg.RunInBackground);
  tw_on_click(keep, addCB([a, keep] {
                a->cfg.RunInBackground = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(keep));
                saveSettings(*a);
                updateTrayItem(*a);
              }));

  GtkWidget* login = checkRow(block, "Beim Anmelden starten",
                              "Startet Tidewhistle mit der Sitzung im Hintergrund, ohne Fenster.",
                              autostartEnabled());
  // Setting the box back after a failure clicks it once more; that click
  // only shows the state.
  auto settingBack = std::make_shared<bool>(false);
  tw_on_click(login, addCB([a, login, settingBack] {
                if (*settingBack) return;
                const bool on = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(login));
                if (auto done = setAutostart(on); !done) {
                  setStatusLine(*a,
                                std::string(on ? "Autostart konnte nicht eingerichtet werden: "
                                               : "Autostart konnte nicht entfernt werden: ") +
                                    done.error().message,
                                true);
                }
                // The box shows whether the entry exists.
                *settingBack = true;
                gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(login), autostartEnabled());
                *settingBack = false;
              }));
  return block;
}

}  // namespace tw::app
