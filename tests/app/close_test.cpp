// Closing the window of the real program while a request hangs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "harness.h"

using namespace tw::test;

namespace {

class Program : public WindowTest {};

TEST_F(Program, ClosingTheWindowEndsTheProcessWhileARequestHangs) {
  const std::string exe = std::string(TW_BINARY_DIR) + "/src/app/tidewhistle";
  ASSERT_EQ(access(exe.c_str(), X_OK), 0) << exe;
  svc.on("session", Reply::hanging());
  storeConfig(configFor("stored-token"));
  const std::string errFile = (home.dir() / "stderr.txt").string();

  const pid_t pid = startProgram(exe, errFile);
  ASSERT_GE(pid, 0);

  // The window is up and its session request is stuck at the service.
  ASSERT_TRUE(
      pumpUntil([&] { return svc.count("session") == 1 && windowOfProcess(pid) != 0; }, 30s));
  ASSERT_TRUE(sendCloseRequest(pid));

  int status = 0;
  pid_t done = 0;
  const auto closed = std::chrono::steady_clock::now();
  // Generous bound: the request itself would hang until the test ends.
  pumpUntil([&] { return (done = waitpid(pid, &status, WNOHANG)) == pid; }, 20s);
  if (done != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the program did not end after its window was closed";
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - closed)
                      .count();
  RecordProperty("exit_after_close_ms", static_cast<int>(ms));
  // The request was still hanging when the program ended.
  EXPECT_EQ(svc.count("session"), 1U);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  expectNoSanitizerReport(errFile);
}

}  // namespace
