#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tw::test {

namespace {

std::string lowerASCII(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the cast
  // to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns a listening socket that the caller must close and stores its port, or throws.
int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free one; getsockname below reads which it chose.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

bool writeAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, so off moves on by what was taken. MSG_NOSIGNAL turns a
    // client that has gone into an error return instead of a SIGPIPE that would end the test
    // process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) {}

HttpServer::HttpServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
  // The server's dynamic type decides whether base() says https.
  tls_ = dynamic_cast<httplib::SSLServer*>(server_.get()) != nullptr;
}

void HttpServer::start() {
  // Binding happens before the thread starts, so port_ is settled when start() returns. The wait
  // below makes sure that the server is already running by then.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpServer::~HttpServer() {
  server_->stop();
  // Without a call of start() there is no thread to join.
  if (thread_.joinable()) thread_.join();
}

std::string HttpServer::base(const std::string& host) const {
  return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::string RawRequest::requestLine() const {
  return head.substr(0, head.find("\r\n"));
}

// pos stands on the line break before the next header at the top of each round. Two breaks in a
// row, end == pos, mark the blank line that ends the head. A line without a colon becomes a name
// with an empty value.
std::vector<std::pair<std::string, std::string>> RawRequest::headers() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    pos += 2;
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string line = head.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    // For a value of nothing but spaces the search gives npos, and erase then clears it all.
    value.erase(0, value.find_first_not_of(' '));
    out.emplace_back(line.substr(0, colon), value);
    pos = end;
  }
  return out;
}

// With repeated headers the first one wins.
std::optional<std::string> RawRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers()) {
    if (lowerASCII(n) == lowerASCII(name)) return v;
  }
  return std::nullopt;
}

// Content-Length is added here, so extraHeaders should not carry one. The close line must keep
// this exact spelling, because serve() searches the reply for it.
std::string rawResponse(int status, const std::string& body,
                        const std::vector<std::string>& extraHeaders, bool close) {
  std::ostringstream out;
  out << "HTTP/1.1 " << status << " X\r\n";
  for (const auto& h : extraHeaders) out << h << "\r\n";
  out << "Content-Length: " << body.size() << "\r\n";
  if (close) out << "Connection: close\r\n";
  out << "\r\n" << body;
  return out.str();
}

RawServer::RawServer(RawHandler handler, std::size_t keepBody)
    : handler_(std::move(handler)), keepBody_(keepBody) {
  listenFd_ = listenLoopback(&port_);
  // Started in the body, when every member exists, including mu_ and the lists declared after
  // acceptThread_.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

RawServer::~RawServer() {
  // Set before the shutdown, so that the accept it wakes finds the flag and the loop returns. Once
  // that thread is joined, no new worker can appear.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because each worker takes mu_ on its
    // way out.
    workers.swap(workers_);
  }
  // mu_ was taken after stopping_ was set, so a worker in answer() either saw the flag or was
  // already waiting and gets this call.
  stopped_.notify_all();
  for (auto& t : workers) t.join();
}

std::string RawServer::base() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<RawRequest> RawServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Accepted sockets inherit the buffer size from the listening one, so connections already made
// keep theirs, while rate_ takes effect at their next read.
void RawServer::throttle(std::uint64_t bytesPerSecond) {
  // A small receive window keeps the sender from parking megabytes in the
  // kernel's buffers, so the pace of reading is the pace of the upload.
  int small = 16 * 1024;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  rate_ = static_cast<std::int64_t>(bytesPerSecond);
}

void RawServer::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    // Checked again under the lock, for a connection that came in just as the server was stopping.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Listed before its worker starts, so the destructor can always find the descriptor and wake a
    // blocked recv.
    fds_.push_back(fd);
    ++accepted_;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// The request is recorded before the handler runs, and the handler runs without mu_, so it may
// call requests(). Workers can call it at the same time, so it must guard its own state.
std::optional<std::string> RawServer::answer(const RawRequest& req) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  std::string reply = handler_(req);
  if (reply != kHang) return reply;
  std::unique_lock lock(mu_);
  stopped_.wait(lock, [this] { return stopping_.load(); });
  return std::nullopt;
}

void RawServer::serve(int fd) {
  std::string buf;
  char chunk[64 * 1024];
  auto fill = [&] {
    // Throttled: a twentieth of the rate per 50 ms step.
    std::size_t want = sizeof chunk;
    if (std::int64_t rate = rate_.load(); rate > 0) {
      // A rate of 100000 reads 5000 bytes a step. A rate of 10 would give 0, which is raised to 1,
      // since a recv of 0 bytes returns 0 and would look like a closed connection.
      want = std::clamp<std::size_t>(static_cast<std::size_t>(rate / 20), 1, sizeof chunk);
    }
    ssize_t n = ::recv(fd, chunk, want, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  // One request after another on the connection, until a reply closes it.
  for (bool open = true; open;) {
    std::size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    RawRequest req;
    req.head = buf.substr(0, headEnd + 4);
    // What follows the head stays in buf: the start of the body, or the next request.
    buf.erase(0, headEnd + 4);
    std::uint64_t length = 0;
    if (auto cl = req.header("Content-Length")) length = std::stoull(*cl);
    if (rate_ == 0 && length > 0) {
      std::optional<std::string> reply = answer(req);
      // Nothing to send after a hang; the server is stopping.
      if (!reply) break;
      // The reply reaches the client while its upload still runs; then the
      // connection goes, with the body unread (a reset, as from a proxy
      // that gave up on the upload).
      writeAll(fd, *reply);
      ::shutdown(fd, SHUT_WR);
      std::unique_lock lock(mu_);
      stopped_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_.load(); });
      break;
    }
    while (req.bodySize < length) {
      if (buf.empty()) {
        if (rate_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A client that leaves early still gets its request recorded, with bodySize below the
        // announced length.
        if (!fill()) break;
      }
      // Never more than this request's share: with 10 bytes due and 25 in buf, 10 are taken and 15
      // stay for the next request.
      std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - req.bodySize));
      // Taking the minimum first keeps the unsigned subtraction from wrapping. With a limit of 100
      // and 80 bytes stored, room is 20.
      std::size_t room = keepBody_ - std::min<std::size_t>(keepBody_, req.body.size());
      req.body.append(buf.data(), std::min(room, n));
      req.bodySize += n;
      buf.erase(0, n);
    }
    std::optional<std::string> reply = answer(req);
    if (!reply) break;
    writeAll(fd, *reply);
    if (reply->find("\r\nConnection: close\r\n") != std::string::npos) {
      // Let the client read everything before the connection goes away.
      ::shutdown(fd, SHUT_WR);
      while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
      }
      open = false;
    }
  }
  // Removal and close happen under one lock, so the destructor cannot shut down a number the
  // kernel has since given to something else.
  std::lock_guard lock(mu_);
  fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
  ::close(fd);
}

// The port was free a moment ago and stays so only until another socket binds it.
int closedPort() {
  int port = 0;
  int fd = listenLoopback(&port);
  ::close(fd);
  return port;
}

NeverAccepting::NeverAccepting() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 0) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("listen");
  }
  port_ = ntohs(addr.sin_port);
  // Connect until one connection no longer completes: from then on the queue
  // is full and every SYN is dropped.
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, so connect returns at once and poll can put a bound on the wait.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error("socket");
    fillers_.push_back(fd);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    pollfd p{fd, POLLOUT, 0};
    // No answer within 300 ms means that the queue is full. This pending socket stays in fillers_
    // with the completed ones, since closing them is left to the destructor.
    if (::poll(&p, 1, 300) == 0) return;
  }
  throw std::runtime_error("the listen queue never filled");
}

NeverAccepting::~NeverAccepting() {
  for (int fd : fillers_) ::close(fd);
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string NeverAccepting::base() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

AnswersAtOnce::AnswersAtOnce(std::string bytes) {
  listenFd_ = listenLoopback(&port_);
  thread_ = std::thread([this, bytes = std::move(bytes)] {
    // Ends when the destructor shuts the listening socket down.
    for (int fd; (fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      writeAll(fd, bytes);
      ::close(fd);
    }
  });
}

AnswersAtOnce::~AnswersAtOnce() {
  ::shutdown(listenFd_, SHUT_RDWR);
  // The join comes before the close, so the thread cannot call accept4 on a reused descriptor
  // number.
  thread_.join();
  ::close(listenFd_);
}

std::uint64_t peakRSS() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The value is in kB: "VmHWM: 2048 kB" gives 2048 * 1024 = 2097152. stoull skips the blanks
    // before the number and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace tw::test
