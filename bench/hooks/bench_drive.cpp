// The driving hook for bench/ (fault trials, soak): only active when
// TIDEWHISTLE_BENCH_DRIVE names a FIFO (anything else is ignored). See
// bench_hook.h.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "hooks/bench_hook.h"

namespace tw::app {
namespace {

struct Drive {
  App* app = nullptr;
  std::string pending;
};

long long monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void collect(GtkWidget* w, gpointer out) {
  static_cast<std::vector<GtkWidget*>*>(out)->push_back(w);
  if (GTK_IS_CONTAINER(w)) gtk_container_forall(GTK_CONTAINER(w), collect, out);
}

std::string oneLine(std::string text) {
  for (std::size_t i = 0; (i = text.find('\n', i)) != std::string::npos; i += 2) {
    text.replace(i, 1, "\\n");
  }
  return text;
}

void report(const char* what, const std::string& text) {
  std::fprintf(stderr, "tw-drive %lld %s %s\n", monotonicNs(), what, oneLine(text).c_str());
  std::fflush(stderr);
}

void run(Drive& d, const std::string& line) {
  std::vector<GtkWidget*> all;
  collect(d.app->win, &all);
  if (line.rfind("click ", 0) == 0) {
    const std::string want = line.substr(6);
    for (GtkWidget* w : all) {
      if (!GTK_IS_BUTTON(w) || !gtk_widget_is_visible(w) || !gtk_widget_is_sensitive(w)) continue;
      const char* text = gtk_button_get_label(GTK_BUTTON(w));
      if (text && want == text) {
        report("clicked", want);
        gtk_button_clicked(GTK_BUTTON(w));
        return;
      }
    }
    report("missing", want);
  } else if (line == "texts") {
    // Every shown label outside a button, and every shown button's text.
    for (GtkWidget* w : all) {
      if (!gtk_widget_is_visible(w)) continue;
      if (GTK_IS_LABEL(w) && !gtk_widget_get_ancestor(w, GTK_TYPE_BUTTON)) {
        report("label", gtk_label_get_text(GTK_LABEL(w)));
      } else if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w))) {
        report("button", gtk_button_get_label(GTK_BUTTON(w)));
      }
    }
    report("texts-end", "");
  } else {
    report("unknown", line);
  }
}

gboolean onInput(gint fd, GIOCondition, gpointer data) {
  auto* d = static_cast<Drive*>(data);
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    // The end (or a broken source): a source kept after it would be ready
    // again at once, and the main loop would spin on it.
    ::close(fd);
    delete d;
    return G_SOURCE_REMOVE;
  }
  if (n > 0) d->pending.append(buf, static_cast<std::size_t>(n));
  for (std::size_t nl; (nl = d->pending.find('\n')) != std::string::npos;) {
    std::string line = d->pending.substr(0, nl);
    d->pending.erase(0, nl + 1);
    if (!line.empty()) run(*d, line);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void installBenchDrive(App& app) {
  const char* path = std::getenv("TIDEWHISTLE_BENCH_DRIVE");
  if (!path || !*path) return;
  // Read and write, so the FIFO never reports an end when a writer closes.
  int fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  // Only a FIFO: a regular file is always readable, and a device is none
  // of this hook's business.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    return;
  }
  g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput,
                new Drive{&app, {}});
}

}  // namespace tw::app
