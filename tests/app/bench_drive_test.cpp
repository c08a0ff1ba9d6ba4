// The drive hook of the measurement builds: commands come only from a FIFO.
#ifdef TW_BENCH_HOOKS
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "hooks/bench_hook.h"
#include "harness.h"

using namespace tw::test;
namespace fs = std::filesystem;

namespace {

std::size_t openFiles() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

using BenchDrive = WindowTest;

// A regular file is always ready to read: kept as a source it would spin the
// main loop. It is not opened for good, and its command is not run; a FIFO's
// is.
TEST_F(BenchDrive, CommandsComeOnlyFromAFifo) {
  svc.on("redeem", Reply::hanging());
  startApp(configFor());
  GtkWidget* entry = findFirst(root(), GTK_TYPE_ENTRY);
  ASSERT_NE(entry, nullptr);
  const std::string dir = home.dir().string();

  const std::string file = dir + "/commands";
  std::ofstream(file) << "click Desktop koppeln\n";
  ::setenv("TIDEWHISTLE_BENCH_DRIVE", file.c_str(), 1);
  const std::size_t before = openFiles();
  tw::app::installBenchDrive(app);
  EXPECT_EQ(openFiles(), before);
  pumpFor(300ms);
  EXPECT_TRUE(gtk_widget_get_sensitive(entry));
  EXPECT_EQ(svc.count("redeem"), 0u);

  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::setenv("TIDEWHISTLE_BENCH_DRIVE", fifo.c_str(), 1);
  tw::app::installBenchDrive(app);
  ::unsetenv("TIDEWHISTLE_BENCH_DRIVE");
  const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(w, 0);
  const std::string command = "click Desktop koppeln\n";
  ASSERT_EQ(::write(w, command.data(), command.size()), static_cast<ssize_t>(command.size()));
  ::close(w);
  // The pair action makes the entry insensitive while the code is redeemed.
  EXPECT_TRUE(pumpUntil([&] { return !gtk_widget_get_sensitive(entry); }));
  svc.releaseAll();
  settle();
}

}  // namespace
#endif
