#pragma once
// --log-requests FILE: one line per call of the desktop interface, for
// harnesses that check what a client asked for and when. Only the names of
// the call are written (method, action, op, source), never a header, a code,
// a token or a form value.
#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"

namespace tw::demo {

class RequestLog {
 public:
  // Appends to `path` (created with mode 0600 if missing).
  static tw::Result<std::unique_ptr<RequestLog>> Open(const std::string& path);
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // "<CLOCK_MONOTONIC ns> <METHOD> action=<a> op=<o> source=<s>\n", flushed at
  // once; missing parameters are written empty. Safe from any thread.
  void Write(const httplib::Request& req);

  // The line Write would write for these names at `ns` (values percent-encoded
  // outside printable ASCII, and '%' itself, so one line stays one field each).
  static std::string Line(long long ns, const std::string& method, const std::string& action,
                          const std::string& op, const std::string& source);

 private:
  explicit RequestLog(int fd) : fd_(fd) {}
  std::mutex mu_;
  int fd_;
};

}  // namespace tw::demo
