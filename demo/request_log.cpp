/*
 * Keeps one open file descriptor for the life of the RequestLog and appends a formatted line per
 * request. The clock and the parameters are read and the line is built before the lock is taken,
 * so lines from several threads may land slightly out of time order.
 */
#include "request_log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dashboard.h"

namespace tw::demo {
namespace {

// Escaping blanks keeps the fields separable: "a b" becomes "a%20b". The cut comes first, so the
// escaped text can be longer than 80.
std::string field(const std::string& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : CutText(value, 80)) {
    if (c <= 0x20 || c >= 0x7f || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

tw::Result<std::unique_ptr<RequestLog>> RequestLog::Open(const std::string& path) {
  // The mode applies only when the file is created; an existing file keeps its mode and its
  // content.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    return tw::Fail("Anfrageprotokoll " + path +
                    " kann nicht geöffnet werden: " + std::strerror(errno));
  }
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<RequestLog>(new RequestLog(fd));
}

RequestLog::~RequestLog() {
  ::close(fd_);
}

std::string RequestLog::Line(long long ns, const std::string& method, const std::string& action,
                             const std::string& op, const std::string& source) {
  return std::to_string(ns) + " " + field(method) + " action=" + field(action) +
         " op=" + field(op) + " source=" + field(source) + "\n";
}

void RequestLog::Write(const httplib::Request& req) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  const std::string line = Line(ns, req.method, req.get_param_value("action"),
                                req.get_param_value("op"), req.get_param_value("source"));
  std::lock_guard lock(mu_);
  // One write per line on an O_APPEND file: a reader never sees half a line
  // from two workers mixed. A full disk only loses log lines.
  (void)!::write(fd_, line.data(), line.size());
}

}  // namespace tw::demo
