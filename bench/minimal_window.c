/* The yardstick for the start-up and memory figures: the smallest GTK 3
 * program with a window of the shell's size and a few labels and buttons.
 * Prints "first-frame <CLOCK_MONOTONIC ns>" and "rss-kib <n>" once its first
 * frame has been drawn, then quits. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long rss_kib(void) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  if (!f) return -1;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "VmRSS:", 6) == 0) kib = strtol(line + 6, NULL, 10);
  }
  fclose(f);
  return kib;
}

/* With TIDEWHISTLE_BENCH_SMAPS=<file>, as the program's bench hook does. */
static void copy_smaps(void) {
  const char* out = getenv("TIDEWHISTLE_BENCH_SMAPS");
  if (!out || !*out) return;
  FILE* in = fopen("/proc/self/smaps", "r");
  FILE* copy = fopen(out, "w");
  char buf[65536];
  size_t n;
  while (in && copy && (n = fread(buf, 1, sizeof buf, in)) > 0) fwrite(buf, 1, n, copy);
  if (in) fclose(in);
  if (copy) fclose(copy);
}

static gulong paint_handler;

static void after_paint(GdkFrameClock* clock, gpointer data) {
  (void)data;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  printf("first-frame %lld\nrss-kib %ld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec,
         rss_kib());
  fflush(stdout);
  copy_smaps();
  g_signal_handler_disconnect(clock, paint_handler);
  gtk_main_quit();
}

static void on_realize(GtkWidget* win, gpointer data) {
  (void)data;
  paint_handler = g_signal_connect(gtk_widget_get_frame_clock(win), "after-paint",
                                   G_CALLBACK(after_paint), NULL);
}

int main(void) {
  gtk_init(NULL, NULL);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Minimal");
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  GtkWidget* shell = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  GtkWidget* side = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  GtkWidget* main_col = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  for (int i = 0; i < 6; ++i)
    gtk_box_pack_start(GTK_BOX(side), gtk_button_new_with_label("Bereich"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(main_col), gtk_label_new("Titel"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(main_col), gtk_label_new("Daten: 1\nMehr: 2"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(shell), side, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(shell), main_col, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), shell);
  g_signal_connect(win, "realize", G_CALLBACK(on_realize), NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
