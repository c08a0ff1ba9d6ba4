// Building the multipart/form-data body of an upload: text parts in memory,
// files opened up front and streamed from disk as libcurl reads.
#include "core/multipart.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/client.h"
#include "core/random.h"
#include "core/utf8.h"
#include "core/value.h"

namespace tw::core {

namespace {

std::string sysMessage(int err) {
  return std::generic_category().message(err);
}

}  // namespace

Result<std::string> newBoundary() {
  unsigned char raw[30];
  if (!randomBytes(raw, sizeof raw)) {
    return Fail("Zufallszahlen für die Übertragung nicht verfügbar");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof raw);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string escapePartName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

MultipartBody::MultipartBody(std::string boundary) : boundary_(std::move(boundary)) {}

MultipartBody::~MultipartBody() {
  for (const Piece& p : pieces_) {
    if (p.fd >= 0) ::close(p.fd);
  }
}

void MultipartBody::beginPart() {
  pending_ += anyPart_ ? "\r\n--" : "--";
  pending_ += boundary_;
  pending_ += "\r\n";
  anyPart_ = true;
}

void MultipartBody::flushText() {
  if (pending_.empty()) return;
  Piece p;
  p.start = size_;
  p.size = pending_.size();
  p.text = std::move(pending_);
  pending_.clear();
  size_ += p.size;
  pieces_.push_back(std::move(p));
}

void MultipartBody::addField(std::string_view name, std::string_view value) {
  beginPart();
  pending_ +=
      fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n\r\n", escapePartName(name));
  pending_ += value;
}

Status MultipartBody::addFile(std::string_view name, const std::string& path) {
  // Without O_NONBLOCK the open of a FIFO waits for a writer, for ever if
  // none comes, before the type can be checked below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, sysMessage(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(fmt::format("read {}: {}", path, sysMessage(err)));
  }
  // Only a regular file has a length to announce; a directory, a pipe or a
  // device would fail or never end half-way through the upload.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(fmt::format("read {}: {}", path,
                            S_ISDIR(st.st_mode) ? sysMessage(EISDIR) : "not a regular file"));
  }
  // Reads block as usual from here on (a file on a slow network mount).
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  beginPart();
  // The path's bytes open the file; the name the service sees is text, with
  // bytes that are not UTF-8 (a file named in another encoding) repaired.
  pending_ += fmt::format(
      "Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      escapePartName(name), escapePartName(RepairUtf8(baseName(path), Nul::Keep)));
  flushText();
  Piece p;
  p.start = size_;
  p.size = static_cast<std::uint64_t>(st.st_size);
  p.fd = fd;
  p.path = path;
  size_ += p.size;
  pieces_.push_back(std::move(p));
  return {};
}

void MultipartBody::finish() {
  pending_ += anyPart_ ? "\r\n--" : "--";
  pending_ += boundary_;
  pending_ += "--\r\n";
  flushText();
}

Result<std::size_t> MultipartBody::readAt(std::uint64_t offset, char* buf, std::size_t n) const {
  std::size_t done = 0;
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                             [](std::uint64_t off, const Piece& p) { return off < p.start; });
  if (it == pieces_.begin()) return 0;
  --it;
  for (; it != pieces_.end() && done < n; ++it) {
    std::uint64_t from = offset + done - it->start;
    if (from >= it->size) continue;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, it->size - from));
    if (it->fd < 0) {
      std::copy_n(it->text.data() + from, want, buf + done);
      done += want;
      continue;
    }
    while (want > 0) {
      ssize_t got = ::pread(it->fd, buf + done, want, static_cast<off_t>(from));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(fmt::format("read {}: {}", it->path, sysMessage(errno)));
      // The announced length is already on the wire: a file that shrank
      // cannot be sent as it was.
      if (got == 0) return Fail(fmt::format("read {}: file shrank while uploading", it->path));
      done += static_cast<std::size_t>(got);
      from += static_cast<std::uint64_t>(got);
      want -= static_cast<std::size_t>(got);
    }
  }
  return done;
}

Status Client::submitMultipart(const FormValues& values, const Action& action,
                               const FileChoices& files, const UploadProgress& progress,
                               bool* stale) {
  auto boundary = newBoundary();
  if (!boundary) return std::unexpected(std::move(boundary.error()));
  MultipartBody body(std::move(*boundary));
  body.addField("csrf", CSRF.get());
  for (const auto& [name, value] : action.Hidden) body.addField(name, hiddenText(value));
  for (std::size_t i = 0; i < action.Fields.size(); ++i) {
    const Field& field = action.Fields[i];
    if (field.Type == "file") {
      // Only this field's own choice: a form value of the same name may come
      // from another control, or from the service.
      auto chosen = files.find(i);
      if (chosen == files.end() || chosen->second.empty()) continue;
      if (auto opened = body.addFile(field.Name, chosen->second); !opened) {
        return std::unexpected(std::move(opened.error()));
      }
    } else if (auto it = values.find(field.Name); it != values.end()) {
      body.addField(field.Name, it->second);
    }
  }
  body.finish();

  Exchange ex;
  ex.method = "POST";
  ex.url = Abs(action.Endpoint);
  ex.headers.push_back("Content-Type: multipart/form-data; boundary=" + body.boundary());
  ex.headers.push_back(fmt::format("User-Agent: {}", kUserAgent));
  ex.stream = &body;
  ex.cap = kDrainCap;
  ex.keepBody = false;
  ex.progress = &progress;
  auto reply = perform(*impl_, ex);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status == 413 && reply->asSent) {
    // Seen from proxies in front of the service with a smaller body limit.
    return Fail("HTTP 413: Die Datei ist größer, als der Server annimmt.");
  }
  if (reply->status >= 400) {
    if (stale != nullptr) *stale = forgottenSession(*reply, Abs(""));
    const std::string status = fmt::format("HTTP {}", reply->status);
    auto failed = Fail(reply->asSent ? status : failedAfterRedirect(status));
    failed.error().httpStatus = static_cast<int>(reply->status);
    return failed;
  }
  return {};
}

}  // namespace tw::core
