// The microphone page: search the capture devices, pick one, save it, test it.
#include "app/screens/voice_page.h"

#include <charconv>
#include <functional>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/runtime/gtk_text.h"
#include "app/runtime/screen_jobs.h"
#include "app/runtime/widgets.h"
#include "app/save_settings.h"
#include "app/screens/background_settings.h"
#include "app/screens/clip_triggers.h"
#include "app/screens/shell.h"
#include "app/screens/status_line.h"
#include "app/voice_control/voice_switch.h"
#include "core/config.h"

namespace tw::app {
namespace {

using tw::voice::Device;

std::string entryText(const Device& d) {
  return std::to_string(d.ID) + " · " + d.Name;
}

GtkWidget* pageFrame(int spacing, std::string_view explanation) {
  GtkWidget* page = box(GTK_ORIENTATION_VERTICAL, spacing);
  margins(page, 28);
  addStyleClass(page, "panel");
  pack(page, label("Mikrofon & Sprachsteuerung", "title"), false, 0);
  pack(page, label(explanation, "muted"), false, 0);
  return page;
}

// The device behind the combo box's active entry. The entry's id is the
// device number; an entry whose number is not in the list the page was built
// from selects nothing.
std::optional<Device> selectedDevice(GtkWidget* combo, const std::vector<Device>& devices) {
  const std::string id = cstr(gtk_combo_box_get_active_id(GTK_COMBO_BOX(combo)));
  if (id.empty()) return std::nullopt;
  std::int64_t number = 0;
  const char* end = id.data() + id.size();
  auto [rest, ec] = std::from_chars(id.data(), end, number);
  if (ec != std::errc() || rest != end) return std::nullopt;
  for (const Device& d : devices) {
    if (d.ID == number) return d;
  }
  return std::nullopt;
}

// `then(true)` runs once the settings file holds the device; when it cannot
// be written, the status line says so and the choice holds for this run only.
void rememberDevice(App& app, const Device& d, std::function<void(bool written)> then = {}) {
  app.cfg.VoiceCaptureID = d.ID;
  app.cfg.VoiceDeviceName = d.Name;
  saveSettings(app, std::move(then));
  if (app.triggers.changed) app.triggers.changed();
}

// "Mikrofon speichern": stores the device and, if the trigger was on, restarts
// it there. A save never turns the trigger on.
void saveDevice(App& app, GtkWidget* combo, const std::vector<Device>& devices) {
  auto chosen = selectedDevice(combo, devices);
  if (!chosen) {
    setStatusLine(app, "Kein Mikrofon gewählt", true);
    return;
  }
  // A start still listing counts as on: it would otherwise go on with the
  // device it was started with.
  const bool wasOn = app.cfg.VoiceEnabled || voiceStarting(app);
  if (wasOn) stopVoice(app);
  // Unsaved, the status line shows the warning instead.
  App* a = &app;
  rememberDevice(app, *chosen, [a, name = chosen->Name](bool written) {
    if (written) setStatusLine(*a, "Mikrofon gespeichert: " + name, false);
  });
  if (app.voice.engine) app.voice.engine->SetDevice(chosen->ID, chosen->Name);
  if (wasOn) startVoice(app);
}

// "Mikrofon testen": stores the device and starts listening on it. The
// prompt to speak is shown whatever the start did.
void testDevice(App& app, GtkWidget* combo, const std::vector<Device>& devices) {
  auto chosen = selectedDevice(combo, devices);
  if (!chosen) {
    setStatusLine(app, "Kein Mikrofon gewählt", true);
    return;
  }
  if (app.cfg.VoiceEnabled || voiceStarting(app)) stopVoice(app);
  rememberDevice(app, *chosen);
  if (app.voice.engine) {
    app.voice.engine->SetDevice(chosen->ID, chosen->Name);
  } else {
    createVoiceEngine(app, chosen->ID, chosen->Name);
  }
  // The prompt comes once the start has an outcome: only then does the
  // recognizer listen. It replaces a failed start's message in the status
  // line; the voice label still says "VOICE FEHLT".
  App* a = &app;
  startVoice(app,
             [a] { setStatusLine(*a, "MIKROTEST: Sag jetzt deutlich 'Clip erstellen'", false); });
}

}  // namespace

std::optional<std::size_t> preselectDevice(const std::vector<Device>& devices,
                                           const tw::core::Config& cfg) {
  std::optional<std::size_t> choice;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // A saved name is the user's real choice: device numbers shift when
    // hardware comes and goes, so the number only counts without a name.
    const bool match = cfg.VoiceDeviceName.empty() ? devices[i].ID == cfg.VoiceCaptureID
                                                   : devices[i].Name == cfg.VoiceDeviceName;
    if (match) choice = i;
  }
  if (!choice && !devices.empty()) choice = 0;
  return choice;
}

void renderVoiceSettings(App& app) {
  setContent(app, pageFrame(10,
                            "Suche Mikrofone über dieselbe SDL-Audio-Schnittstelle, die auch "
                            "whisper.cpp benutzt …"));
  // The search result replaces this page only: if the user has opened another
  // page while the recognizer was listing, that page stays.
  App* a = &app;
  runScreenJob(
      app, Scope::Page, [] { return tw::voice::ListDevices(); },
      [a](const tw::Result<std::vector<Device>>& search) { renderVoiceDevices(*a, search); });
}

void renderVoiceDevices(App& app, const tw::Result<std::vector<Device>>& search) {
  GtkWidget* page = pageFrame(
      12,
      "Tidewhistle benutzt für Voice exakt das hier gewählte Aufnahmegerät. Audio bleibt lokal.");
  App* a = &app;
  if (!search) {
    pack(page, label("Kein Mikrofon erkannt: " + search.error().message, "danger"), false, 0);
    pack(page, button("Erneut suchen", "btn-primary", [a] { renderVoiceSettings(*a); }), false, 0);
    pack(page, backgroundSettings(app), false, 8);
    pack(page, clipTriggersBlock(app), false, 8);
    setContent(app, page);
    return;
  }

  const std::vector<Device>& devices = *search;
  GtkWidget* combo = gtk_combo_box_text_new();
  wheelScrollsPage(combo);
  for (const Device& d : devices) {
    with2C(std::to_string(d.ID), entryText(d), [&](const char* id, const char* text) {
      gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(combo), id, text);
    });
  }
  if (auto choice = preselectDevice(devices, app.cfg)) {
    withC(std::to_string(devices[*choice].ID),
          [&](const char* id) { gtk_combo_box_set_active_id(GTK_COMBO_BOX(combo), id); });
  }

  GtkWidget* caption = label("AUFNAHMEGERÄT", "eyebrow");
  pack(page, caption, false, 0);
  pack(page, combo, false, 0);
  nameByCaption(caption, combo);
  pack(page,
       label("Wähle dein Stream-Mikrofon. Danach 'Mikrofon testen' und deutlich 'Clip erstellen' "
             "sagen.",
             "muted"),
       false, 0);
  // The buttons live on this page, so the combo box they read lives as long
  // as they do; each keeps its own copy of the list the box was filled from.
  pack(page,
       button("Mikrofon speichern", "btn-primary",
              [a, combo, devices] { saveDevice(*a, combo, devices); }),
       false, 0);
  pack(page,
       button("Mikrofon testen · sag 'Clip erstellen'", "btn-magenta",
              [a, combo, devices] { testDevice(*a, combo, devices); }),
       false, 0);
  pack(page, button("Geräte neu suchen", "btn-soft", [a] { renderVoiceSettings(*a); }), false, 0);
  pack(page, backgroundSettings(app), false, 8);
  pack(page, clipTriggersBlock(app), false, 8);
  setContent(app, page);
}

}  // namespace tw::app
