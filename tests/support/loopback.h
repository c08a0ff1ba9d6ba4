#pragma once
// Real HTTP servers on 127.0.0.1 for the tests: a cpp-httplib server on its
// own thread, and a raw server that records the exact bytes of each request
// and answers with exact bytes (or not at all).
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tw::test {

// A cpp-httplib server (plain or TLS) listening on a free loopback port until
// the object goes away.
class HttpServer {
 public:
  HttpServer();
  explicit HttpServer(std::unique_ptr<httplib::Server> server);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Starts listening; call after the handlers are registered.
  void start();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https for a TLS server).
  std::string base(const std::string& host = "127.0.0.1") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
};

// One request as it arrived: the head (request line and header lines, up to
// and including the blank line) and the body, as bytes.
struct RawRequest {
  std::string head;
  std::string body;            // at most the server's keep limit
  std::uint64_t bodySize = 0;  // every byte of the body that arrived
  std::string requestLine() const;
  // Header names and values in order of arrival.
  std::vector<std::pair<std::string, std::string>> headers() const;
  // The value of a header (case-insensitive name), if sent.
  std::optional<std::string> header(const std::string& name) const;
};

// A response as raw bytes. kHang holds the connection open and unanswered
// until the server stops.
using RawHandler = std::function<std::string(const RawRequest&)>;
inline const std::string kHang = std::string("\0hang", 5);

// A complete response with Content-Length and, unless close is false,
// "Connection: close" (the server then ends the connection after it).
std::string rawResponse(int status, const std::string& body,
                        const std::vector<std::string>& extraHeaders = {}, bool close = true);

class RawServer {
 public:
  // keepBody: how many bytes of each request body are stored (the rest is
  // only counted, so a 1 GiB upload costs no memory here).
  explicit RawServer(RawHandler handler, std::size_t keepBody = SIZE_MAX);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string base() const;
  std::vector<RawRequest> requests() const;
  // Connections accepted so far.
  int connections() const { return accepted_.load(); }
  // Reads request bodies at about this many bytes a second, through a small
  // receive buffer, like a slow uplink. With 0 no body is read at all: the
  // handler answers on the head alone and the connection is then reset with
  // the upload still running (kHang: it only stops reading, a stalled
  // upload). Call before the client connects.
  void throttle(std::uint64_t bytesPerSecond);

 private:
  void acceptLoop();
  void serve(int fd);
  // Records req and asks the handler; empty for kHang, after the server
  // stopped (the connection then just ends).
  std::optional<std::string> answer(const RawRequest& req);

  RawHandler handler_;
  std::size_t keepBody_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<std::int64_t> rate_{-1};  // bytes a second; -1: as fast as they come
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
  std::vector<RawRequest> requests_;
};

// A port on 127.0.0.1 on which nothing listens.
int closedPort();

// A service that never accepts: a socket listens on 127.0.0.1 with a backlog
// of 0 and is never accept()ed, and the one connection its queue holds is
// taken by the object itself. Linux drops every further SYN while the queue
// is full, so a client's connect hangs until its own time-out, as against a
// host that swallows packets.
class NeverAccepting {
 public:
  NeverAccepting();
  ~NeverAccepting();
  NeverAccepting(const NeverAccepting&) = delete;
  NeverAccepting& operator=(const NeverAccepting&) = delete;
  std::string base() const;

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A server that writes `bytes` to every connection as soon as it accepts it
// and closes it, without reading: what a TLS client meets at the port of a
// plain HTTP server that gave up on its greeting.
class AnswersAtOnce {
 public:
  explicit AnswersAtOnce(std::string bytes);
  ~AnswersAtOnce();
  AnswersAtOnce(const AnswersAtOnce&) = delete;
  AnswersAtOnce& operator=(const AnswersAtOnce&) = delete;
  int port() const { return port_; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The peak resident set size of this process (VmHWM), in bytes.
std::uint64_t peakRSS();

}  // namespace tw::test
