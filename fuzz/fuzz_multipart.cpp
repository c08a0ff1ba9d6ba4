// The multipart writer: fields and files with any names and contents stream
// out, in chunks of any size and from any offset, as a body that a strict
// multipart/form-data reader parses back to the same parts in the same order.
// Names lose nothing but CR and LF, which are written as %0D and %0A (a name
// may never end its header line).
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/multipart.h"
#include "core/utf8.h"
#include "fuzz_support.h"

namespace {

// The writer relies on a random 60-digit boundary never occurring in the
// content; inputs that contain this fixed one are skipped.
constexpr std::string_view kBoundary =
    "7f3a9c0e5b21d4868e0c2f7a1b93d5e4061c8a2f7b3e9d0c5a1f6e2b8d4c";

struct Part {
  std::string name;
  std::optional<std::string> filename;  // set for a file part
  std::string content;
  bool operator==(const Part&) const = default;
};

std::string asReceived(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

// A quoted header value: backslash escapes only a backslash or a quote; a
// raw CR or LF is refused.
std::optional<std::string> quoted(std::string_view& s) {
  if (!s.starts_with('"')) return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r' || c == '\n') return std::nullopt;
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\') {
      if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) return std::nullopt;
      out += s[++i];
      continue;
    }
    out += c;
  }
  return std::nullopt;
}

std::optional<Part> parsePart(std::string_view p) {
  Part part;
  auto end = p.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view head = p.substr(0, end);
  part.content = std::string(p.substr(end + 4));
  constexpr std::string_view cd = "Content-Disposition: form-data; name=";
  if (!head.starts_with(cd)) return std::nullopt;
  head.remove_prefix(cd.size());
  auto name = quoted(head);
  if (!name) return std::nullopt;
  part.name = std::move(*name);
  if (head.empty()) return part;
  constexpr std::string_view fn = "; filename=";
  if (!head.starts_with(fn)) return std::nullopt;
  head.remove_prefix(fn.size());
  auto filename = quoted(head);
  if (!filename) return std::nullopt;
  part.filename = std::move(*filename);
  if (head != "\r\nContent-Type: application/octet-stream") return std::nullopt;
  return part;
}

std::optional<std::vector<Part>> strictParse(std::string_view body) {
  const std::string first = "--" + std::string(kBoundary);
  const std::string between = "\r\n" + first;
  std::vector<Part> parts;
  if (body == first + "--\r\n") return parts;
  if (!body.starts_with(first + "\r\n")) return std::nullopt;
  body.remove_prefix(first.size() + 2);
  while (true) {
    auto next = body.find(between);
    if (next == std::string_view::npos) return std::nullopt;
    auto part = parsePart(body.substr(0, next));
    if (!part) return std::nullopt;
    parts.push_back(std::move(*part));
    body.remove_prefix(next + between.size());
    if (body == "--\r\n") return parts;
    if (!body.starts_with("\r\n")) return std::nullopt;
    body.remove_prefix(2);
  }
}

bool holdsBoundary(std::string_view s) {
  return s.find(kBoundary) != std::string_view::npos;
}

// A file name the file system can hold: no "/" or NUL, not "." or "..".
std::string fileNameFrom(std::string s) {
  for (char& c : s) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (s.empty() || s == "." || s == "..") s = "f" + s;
  return s.substr(0, 200);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string& scratch = tw::fuzz::scratchDir();
  tw::core::MultipartBody body{std::string(kBoundary)};
  std::vector<Part> expected;
  std::vector<std::string> made;
  bool skip = false;

  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 8);
  for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    const bool isFile = in.ConsumeBool();
    std::string name = in.ConsumeRandomLengthString(64);
    std::string content = in.ConsumeRandomLengthString(1024);
    if (holdsBoundary(name) || holdsBoundary(content)) skip = true;
    if (!isFile) {
      body.addField(name, content);
      expected.push_back(Part{asReceived(name), std::nullopt, content});
      continue;
    }
    std::string fileName = fileNameFrom(in.ConsumeRandomLengthString(64));
    if (holdsBoundary(fileName)) skip = true;
    const std::string dir = scratch + "/" + std::to_string(i);
    ::mkdir(dir.c_str(), 0700);
    const std::string path = dir + "/" + fileName;
    // Plain system calls: a stdio stream would allocate (and ASan fill) a
    // buffer of its own for every file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) tw::fuzz::fail("create upload file", path);
    if (!content.empty() &&
        ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      tw::fuzz::fail("write upload file");
    }
    ::close(fd);
    made.push_back(path);
    if (auto added = body.addFile(name, path); !added) {
      tw::fuzz::fail("addFile failed", added.error().message);
    }
    // The service is told the name as text: bytes that are not UTF-8 arrive
    // repaired, while the file itself is still read from its real path.
    expected.push_back(Part{asReceived(name),
                            asReceived(tw::core::RepairUtf8(fileName, tw::core::Nul::Keep)),
                            content});
  }
  body.finish();
  // The body reads its files while sending; they may go from the folder now.
  for (const auto& path : made) ::unlink(path.c_str());

  // Sent in chunks of the sizes the input chooses.
  std::string sent;
  const std::uint64_t total = body.size();
  sent.reserve(static_cast<std::size_t>(total));
  // One buffer for every chunk, each read into its end: a write past the
  // size asked for still runs off the allocation, where ASan sees it.
  constexpr std::size_t kMaxChunk = 4096;
  const std::unique_ptr<char[]> buffer(new char[kMaxChunk]);
  while (sent.size() < total) {
    // Once the input is used up, whole chunks: a provider with nothing
    // left gives 1 every time, and a body read byte by byte costs
    // thousands of calls per run without reaching anything new.
    std::size_t want =
        in.remaining_bytes() > 0 ? in.ConsumeIntegralInRange<std::size_t>(1, kMaxChunk) : kMaxChunk;
    char* chunk = buffer.get() + kMaxChunk - want;
    auto got = body.readAt(sent.size(), chunk, want);
    if (!got) tw::fuzz::fail("readAt failed", got.error().message);
    tw::fuzz::check(*got > 0 && *got <= want, "readAt makes progress within the buffer");
    sent.append(chunk, *got);
  }
  char extra;
  auto atEnd = body.readAt(total, &extra, 1);
  tw::fuzz::check(atEnd && *atEnd == 0, "readAt at the end gives 0");

  // Read again from an offset of the input's choosing (a redirect resends).
  if (total > 0) {
    std::uint64_t from = in.ConsumeIntegralInRange<std::uint64_t>(0, total - 1);
    std::string again(static_cast<std::size_t>(total - from), '\0');
    auto got = body.readAt(from, again.data(), again.size());
    tw::fuzz::check(got && *got == again.size() && again == sent.substr(from),
                    "a read from an offset gives the same bytes");
  }
  if (skip) return 0;

  auto parsed = strictParse(sent);
  if (!parsed) tw::fuzz::fail("body is not strict multipart/form-data", sent);
  tw::fuzz::check(*parsed == expected, "multipart body parses back to the same parts", sent);
  return 0;
}
