// Action buttons: which of reload, link, form page or direct submission a
// click means, and the submission with its outcome and upload progress.
#include "app/screens/action_buttons.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "app/desktop/open_url.h"
#include "app/runtime/screen_jobs.h"
#include "app/runtime/widgets.h"
#include "app/screens/form_page.h"
#include "app/screens/section_page.h"
#include "app/screens/status_line.h"

namespace tw::app {
namespace {

using Clock = std::chrono::steady_clock;

// At most this many progress updates a second reach the main loop, and never
// more than one waits there at a time: a fast upload reports progress for
// every few kilobytes.
constexpr auto kProgressInterval = std::chrono::milliseconds(50);

// The progress of one submission's upload, from the uploading thread to the
// progress bar under the form's status label.
struct UploadMeter {
  // Written by the uploading thread, read by the main loop.
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> pending{false};
  // Uploading thread only.
  Clock::time_point lastReport{};
  // Main loop only.
  GtkWidget* bar = nullptr;
  bool done = false;
};

int childIndex(GtkWidget* parent, GtkWidget* child) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(parent));
  const int index = g_list_index(children, child);
  g_list_free(children);
  return index;
}

// Main loop. The status label belongs to the page of the stamp.
void showProgress(App& app, const PageStamp& stamp, GtkWidget* status, UploadMeter& meter) {
  meter.pending.store(false);
  const std::uint64_t sent = meter.sent.load();
  const std::uint64_t total = meter.total.load();
  if (meter.done || total == 0 || !stamp.samePage(app)) return;
  if (!meter.bar) {
    GtkWidget* page = gtk_widget_get_parent(status);
    if (!page || !GTK_IS_BOX(page)) return;
    meter.bar = gtk_progress_bar_new();
    pack(page, meter.bar, false, 0);
    gtk_box_reorder_child(GTK_BOX(page), meter.bar, childIndex(page, status) + 1);
    gtk_widget_show(meter.bar);
  }
  const double fraction = static_cast<double>(std::min(sent, total)) / static_cast<double>(total);
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(meter.bar), fraction);
}

std::string formText(const tw::Result<std::string>& outcome) {
  return outcome ? *outcome : "Fehler: " + outcome.error().message;
}

tw::core::UploadProgress progressReporter(App& app, const PageStamp& stamp, GtkWidget* status,
                                          const std::shared_ptr<UploadMeter>& meter) {
  App* a = &app;
  return [a, stamp, status, meter](std::uint64_t sent, std::uint64_t total) {
    meter->sent.store(sent);
    meter->total.store(total);
    const auto now = Clock::now();
    if (sent < total && now - meter->lastReport < kProgressInterval) return;
    // The step reads the latest figures when it runs, so an update that
    // finds one already waiting is covered by it.
    if (meter->pending.exchange(true)) return;
    meter->lastReport = now;
    schedule([a, stamp, status, meter] { showProgress(*a, stamp, status, *meter); });
  };
}

}  // namespace

void handleAction(App& app, tw::core::Action action) {
  // The kind decides first: these three never show a form or its warning.
  if (action.Kind == "refresh") {
    loadSection(app, app.shell.sectionID);
    return;
  }
  if (action.Kind == "browser") {
    App* a = &app;
    runScreenJob(
        app, Scope::Root,
        [client = app.connection.client, target = action.Target] {
          return client ? client->BrowserURL(target)
                        : tw::Result<std::string>(tw::Fail(std::string()));
        },
        [a](const tw::Result<std::string>& link) {
          if (link) {
            openURL(*link);
          } else {
            setStatusLine(*a, "Browser-Aktion fehlgeschlagen: " + link.error().message, true);
          }
        },
        // The link opens whatever the window shows by now.
        [](const tw::Result<std::string>& link) {
          if (link) openURL(*link);
        });
    return;
  }
  if (action.Kind == "open") {
    openURL(action.URL);
    return;
  }
  if (!action.Fields.empty() || !action.Confirm.empty()) {
    renderForm(app, std::move(action));
    return;
  }
  runActionWithStatus(app, {}, nullptr, std::move(action));
}

void runActionWithStatus(App& app, tw::core::FormValues values, GtkWidget* status,
                         tw::core::Action action, tw::core::FileChoices files,
                         GtkWidget* runButton) {
  App* a = &app;
  const PageStamp stamp = PageStamp::of(app);
  // Only a form page shows upload progress, under its status label.
  auto meter = status ? std::make_shared<UploadMeter>() : nullptr;
  tw::core::UploadProgress progress;
  if (meter) progress = progressReporter(app, stamp, status, meter);

  auto submit = [client = app.connection.client, values = std::move(values),
                 action = std::move(action), files = std::move(files),
                 progress = std::move(progress)] {
    return client ? client->SubmitAction(values, action, files, progress)
                  : tw::Result<std::string>(tw::Fail(std::string()));
  };
  if (!status) {
    runScreenJob(app, Scope::Root, std::move(submit), [a](const tw::Result<std::string>& outcome) {
      if (outcome) {
        setStatusLine(*a, *outcome, false);
      } else {
        setStatusLine(*a, outcome.error().message, true);
      }
    });
    return;
  }
  runScreenJob(
      app, Scope::Page, std::move(submit),
      [status, meter, runButton](const tw::Result<std::string>& outcome) {
        if (runButton) gtk_widget_set_sensitive(runButton, TRUE);
        meter->done = true;
        if (meter->bar) gtk_widget_destroy(meter->bar);
        meter->bar = nullptr;
        setText(status, formText(outcome));
      },
      // The form is gone; its outcome still reaches the user. (Its progress
      // bar went with it, and no progress step comes after the outcome.)
      [a](const tw::Result<std::string>& outcome) {
        setStatusLine(*a, formText(outcome), !outcome);
      });
}

}  // namespace tw::app
