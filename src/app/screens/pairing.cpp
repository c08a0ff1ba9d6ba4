// The pairing screen: a code from the web dashboard becomes the stored token.
#include "app/screens/pairing.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/runtime/gtk_text.h"
#include "app/runtime/screen_jobs.h"
#include "app/runtime/widgets.h"
#include "app/save_settings.h"
#include "app/screens/root_screen.h"
#include "app/service/connect_flow.h"

namespace tw::app {
namespace {

struct PairOutcome {
  tw::Result<std::string> token;
  std::shared_ptr<tw::core::Client> client;
};

void pair(App& app, GtkWidget* entry, GtkWidget* error) {
  // The code goes out exactly as typed: no trimming, no case change.
  std::string code = cstr(gtk_entry_get_text(GTK_ENTRY(entry)));
  gtk_widget_set_sensitive(entry, FALSE);
  App* a = &app;
  // The screen is the root while its button can be clicked. A result for a
  // replaced screen is dropped: its widgets are gone, and an earlier success
  // has already connected.
  runScreenJob(
      app, Scope::Root,
      [code = std::move(code), base = app.cfg.BaseURL, network = app.connection.network] {
        PairOutcome out{tw::Fail(""), tw::core::NewClient(base, "", network)};
        out.token = out.client->Redeem(code);
        return out;
      },
      [a, entry, error](PairOutcome out) {
        if (!out.token) {
          gtk_widget_set_sensitive(entry, TRUE);
          setText(error, "Kopplung fehlgeschlagen: " + out.token.error().message);
          return;
        }
        a->cfg.Token = *out.token;
        a->connection.client = std::move(out.client);
        // The token is on disk before the first session request. The code is
        // used up, so a failed save must not stop the connect: the token
        // lives on in memory for this run, and the user learns once the shell
        // is up that the next start will ask to pair again. A window closed
        // meanwhile connects nothing.
        const std::uint64_t screen = a->rootGen;
        saveSettings(*a, [a, screen](bool) {
          if (a->rootGen == screen) connectWithClient(*a);
        });
      });
}

}  // namespace

void renderPairing(App& app) {
  GtkWidget* outer = box(GTK_ORIENTATION_VERTICAL, 18);
  margins(outer, 60);
  GtkWidget* card = box(GTK_ORIENTATION_VERTICAL, 14);
  addStyleClass(card, "panel");
  margins(card, 80);
  pack(card, label("TIDEWHISTLE", "brand"), false, 0);
  pack(card, label("NATIVE DESKTOP · ALPHA", "eyebrow"), false, 0);
  pack(card, label("Desktop verbinden", "title"), false, 0);
  pack(card,
       label("Kopplungscode aus dem Tidewhistle-Dashboard eingeben. Tokens und technische IDs "
             "werden im Fenster nicht angezeigt.",
             "muted"),
       false, 0);

  GtkWidget* entry = gtk_entry_new();
  withC("XXXX-XXXX-XXXX-XXXX",
        [&](const char* t) { gtk_entry_set_placeholder_text(GTK_ENTRY(entry), t); });
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  // The code is masked, so give the entry a name assistive technology can read.
  AtkObject* acc = gtk_widget_get_accessible(entry);
  if (acc) atk_object_set_name(acc, "Kopplungscode");
  pack(card, entry, false, 0);

  // Empty, unless the settings could not be read: the user should learn why
  // they are asked to pair (a typo in desktop.json, an unreadable key).
  GtkWidget* error = label(std::exchange(app.settingsProblem, {}), "danger");
  pack(card, error, false, 0);

  App* a = &app;
  GtkWidget* pairBtn =
      button("Desktop koppeln", "btn-primary", [a, entry, error] { pair(*a, entry, error); });
  pack(card, pairBtn, false, 0);
  // Enter in the entry does what the button does.
  g_signal_connect_swapped(entry, "activate", G_CALLBACK(gtk_button_clicked), pairBtn);

  pack(outer, card, true, 0);
  // On a small screen the card scrolls rather than the window outgrowing it.
  replaceRoot(app, scrolled(outer), Screen::Pairing);
}

}  // namespace tw::app
