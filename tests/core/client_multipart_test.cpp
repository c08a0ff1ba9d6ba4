// Multipart uploads: the exact body on the wire, which parts are sent, file
// failures before any byte leaves, statuses, redirects that resend the body,
// progress, and flat memory for a 1 GiB file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "core/client.h"
#include "support/client_from_env.h"
#include "support/loopback.h"

namespace tw::core {
namespace {

using test::RawRequest;
using test::rawResponse;
using test::RawServer;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFlashLine = "GET /api/desktop-v2.php?action=flash HTTP/1.1";

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/tw-multipart-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(path / name, std::ios::binary) << content;
    return (path / name).string();
  }
};

Field field(std::string name, std::string type) {
  Field f;
  f.Name = std::move(name);
  f.Type = std::move(type);
  return f;
}

// A multipart post to "up" with the given fields.
Action uploadAction(std::vector<Field> fields = {field("f", "file")}) {
  Action a;
  a.Kind = "post";
  a.Multipart = true;
  a.Endpoint = "up";
  a.Fields = std::move(fields);
  return a;
}

std::string boundaryOf(const RawRequest& r) {
  std::smatch m;
  std::string ct = r.header("Content-Type").value_or("");
  static const std::regex re("^multipart/form-data; boundary=([0-9a-f]{60})$");
  return std::regex_match(ct, m, re) ? m[1].str() : "";
}

// A stand-in that answers the upload endpoint and the flash message.
RawServer uploadServer(int uploadStatus = 200, std::size_t keepBody = SIZE_MAX) {
  return RawServer(
      [uploadStatus](const RawRequest& r) {
        if (r.requestLine() == kFlashLine) {
          return rawResponse(200, R"({"ok":true,"flash":{"message":"Hochgeladen"}})");
        }
        return rawResponse(uploadStatus, std::string(3u << 20, 'r'));
      },
      keepBody);
}

TEST(ClientMultipart, ExactBody) {
  TempDir dir;
  const std::string weird = "clip \"1\"\\\r\nx.bin";
  const std::string content("\0\r\n--binary\xff", 12);
  const std::string path = dir.write(weird, content);
  RawServer server = uploadServer();
  auto client = NewClient(server.base(), "tok-MP");
  client->CSRF = "csrf-7";

  Action a;
  a.Kind = "post";
  a.Multipart = true;
  a.Endpoint = "dashboard/upload.php";
  a.Hidden = Value(Object{{"b", "hb"}, {"a", 1234567}, {"title", "verborgen"}}).asObject();
  a.Fields = {field("title", "text"), field("video", "file"),   field("notes", "multiline"),
              field("thumb", "file"), field("missing", "text"), field("na\"me\r\n", "select")};
  // A form value under a file field's name is never a file to upload: only
  // the field's own choice is.
  const std::string decoy = dir.write("decoy", "secret");
  const FormValues values{{"title", "Hallo Welt"}, {"video", decoy},  {"notes", ""},
                          {"thumb", decoy},        {"extra", "nope"}, {"na\"me\r\n", "v"}};
  const FileChoices files{{1, path}, {3, ""}};

  auto r = client->SubmitAction(values, a, files);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "Hochgeladen");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const RawRequest& up = reqs[0];
  EXPECT_EQ(up.requestLine(), "POST /dashboard/upload.php HTTP/1.1");
  const std::string b = boundaryOf(up);
  ASSERT_FALSE(b.empty()) << up.head;

  auto part = [&](const std::string& name, const std::string& value) {
    return "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value;
  };
  std::string want =
      part("csrf", "csrf-7").substr(2) + part("a", "1.234567e+06") + part("b", "hb") +
      part("title", "verborgen") + part("title", "Hallo Welt") + "\r\n--" + b +
      "\r\nContent-Disposition: form-data; name=\"video\"; "
      "filename=\"clip \\\"1\\\"\\\\%0D%0Ax.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      content + part("notes", "") + part("na\\\"me%0D%0A", "v") + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(up.body, want);

  std::vector<std::string> names;
  for (const auto& [n, v] : up.headers()) names.push_back(n);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Accept-Encoding", "Content-Length", "Content-Type",
                                             "Host", "User-Agent"}));
  EXPECT_EQ(up.header("Content-Length").value_or(""), std::to_string(want.size()));
  EXPECT_EQ(up.header("User-Agent").value_or(""), "Tidewhistle-Desktop/0.1.2-alpha");
  EXPECT_EQ(reqs[1].requestLine(), kFlashLine);
  EXPECT_EQ(reqs[1].header("Authorization").value_or(""), "Bearer tok-MP");

  // Every upload has a fresh boundary.
  ASSERT_TRUE(client->SubmitAction(values, a, files));
  const std::string b2 = boundaryOf(server.requests()[2]);
  EXPECT_FALSE(b2.empty());
  EXPECT_NE(b2, b);
}

// A file that cannot be sent fails the upload before anything is sent.
TEST(ClientMultipart, UnreadableFilesSendNothing) {
  TempDir dir;
  RawServer server = uploadServer();
  auto client = NewClient(server.base(), "");
  const Action a = uploadAction({field("first", "file"), field("second", "file")});
  const std::string good = dir.write("ok.bin", "data");
  const std::string fifo = (dir.path / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {(dir.path / "missing.mp4").string(),
       "open " + (dir.path / "missing.mp4").string() + ": No such file or directory"},
      {dir.path.string(), "read " + dir.path.string() + ": Is a directory"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {fifo, "read " + fifo + ": not a regular file"},
  };
  // A FIFO with no writer must fail at once; should its open wait for one,
  // a writer comes after a while to end the wait, and the case fails.
  std::atomic<bool> done = false, rescued = false;
  std::thread rescuer([&] {
    for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(100ms);
    while (!done) {
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) {
        rescued = true;
        ::close(w);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client->SubmitAction({}, a, {{0, good}, {1, c.path}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  done = true;
  rescuer.join();
  EXPECT_FALSE(rescued) << "the upload waited for a writer of the FIFO";
  EXPECT_TRUE(server.requests().empty());
}

// A file named in another encoding than UTF-8 is read through its real name;
// the service is told the name as text, repaired.
TEST(ClientMultipart, FileNameThatIsNotUTF8) {
  TempDir dir;
  const std::string path = dir.write("caf\xe9 \xff.txt", "Inhalt");
  RawServer server = uploadServer();
  auto client = NewClient(server.base(), "");
  const Action a = uploadAction();
  auto r = client->SubmitAction({}, a, {{0, path}});
  ASSERT_TRUE(r) << r.error().message;
  const std::string body = server.requests().at(0).body;
  EXPECT_NE(body.find("; filename=\"caf\xef\xbf\xbd \xef\xbf\xbd.txt\"\r\n"), std::string::npos)
      << body;
  EXPECT_NE(body.find("\r\n\r\nInhalt\r\n"), std::string::npos) << body;
}

TEST(ClientMultipart, StatusesAndRedirects) {
  TempDir dir;
  const std::string path = dir.write("a.txt", std::string(100000, 'a'));
  const Action a = uploadAction();

  RawServer refusing = uploadServer(413);
  auto client = NewClient(refusing.base(), "");
  auto r = client->SubmitAction({}, a, {{0, path}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "HTTP 413: Die Datei ist größer, als der Server annimmt.");
  EXPECT_EQ(refusing.requests().size(), 1u);  // no flash message asked for

  // 307 sends the same body again; the reply bodies (3 MiB) are drained.
  RawServer moving([](const RawRequest& r) {
    if (r.requestLine() == "POST /up HTTP/1.1") return rawResponse(307, "", {"Location: /moved"});
    if (r.requestLine() == kFlashLine) return rawResponse(200, R"({"ok":true})");
    return rawResponse(200, std::string(3u << 20, 'x'));
  });
  auto mover = NewClient(moving.base(), "");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  auto moved = mover->SubmitAction(
      {}, a, {{0, path}},
      [&](std::uint64_t sent, std::uint64_t total) { progress.emplace_back(sent, total); });
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(*moved, "Aktion abgeschlossen.");
  auto reqs = moving.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].requestLine(), "POST /moved HTTP/1.1");
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  EXPECT_EQ(reqs[1].header("Content-Type"), reqs[0].header("Content-Type"));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, reqs[0].body.size());
  EXPECT_EQ(progress.back().second, reqs[0].body.size());
}

// A file larger than loopback's socket buffers can take in, without using disk.
std::string sparseFile(const TempDir& dir, off_t size) {
  const std::string path = (dir.path / "big.bin").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  return path;
}

// A reply that ends before its body does while the upload still runs (an
// early 200 from a proxy, then the connection gone) is a failed upload, not
// "Aktion abgeschlossen.".
TEST(ClientMultipart, ACutUploadIsAnError) {
  TempDir dir;
  const std::string path = sparseFile(dir, off_t(64) << 20);
  RawServer server([](const RawRequest& r) {
    if (r.requestLine() == kFlashLine) return rawResponse(200, R"({"ok":true})");
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nangefangen");
  });
  server.throttle(0);
  auto client = NewClient(server.base(), "");
  auto r = client->SubmitAction({}, uploadAction(), {{0, path}});
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error().message.rfind("Post \"" + server.base() + "/up\": ", 0), 0u)
      << r.error().message;
  EXPECT_EQ(server.requests().size(), 1u);  // no flash message asked for
}

// An upload has no total time limit, only one on progress: through a slow
// link it outlasts the limit of other exchanges, and one that stops moving
// fails with a message that says so. Both limits are shortened here.
TEST(ClientMultipart, SlowUploadsFinishStalledOnesFail) {
  TempDir dir;
  const std::string small = dir.write("clip.bin", std::string(1u << 20, 'c'));
  RawServer slow = uploadServer();
  slow.throttle(256 * 1024);  // about 4 s for the file
  auto client = NewClient(slow.base(), "");
  client->SetTimeoutForTesting(std::chrono::seconds(1));
  client->SetStallTimeForTesting(std::chrono::seconds(1));
  auto done = client->SubmitAction({}, uploadAction(), {{0, small}});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, "Hochgeladen");
  ASSERT_EQ(slow.requests().size(), 2u);
  EXPECT_GT(slow.requests()[0].bodySize, 1u << 20);

  const std::string big = sparseFile(dir, off_t(64) << 20);
  RawServer stalled([](const RawRequest&) { return test::kHang; });
  stalled.throttle(0);
  auto stuck = NewClient(stalled.base(), "");
  stuck->SetTimeoutForTesting(std::chrono::seconds(1));
  stuck->SetStallTimeForTesting(std::chrono::seconds(1));
  auto r = stuck->SubmitAction({}, uploadAction(), {{0, big}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Post \"" + stalled.base() +
                                   "/up\": Übertragung ins Stocken geraten: weniger als 1 KiB/s "
                                   "seit 1 s");
}

// Reads /proc/self/clear_refs support: writing 5 resets the peak RSS.
void resetPeakRSS() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd >= 0) {
    (void)!::write(fd, "5", 1);
    ::close(fd);
  }
}

// A 1 GiB file streams from disk: the process's peak memory stays far below
// the file's size.
TEST(ClientMultipart, HugeFileKeepsMemoryFlat) {
  TempDir dir;
  const std::string path = (dir.path / "huge.mkv").string();
  constexpr off_t kSize = off_t(1) << 30;
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ::close(fd);
  }
  RawServer server = uploadServer(200, 4096);
  auto client = NewClient(server.base(), "");
  const Action a = uploadAction({field("video", "file")});

  resetPeakRSS();
  const std::uint64_t before = test::peakRSS();
  auto r = client->SubmitAction({}, a, {{0, path}});
  const std::uint64_t peak = test::peakRSS();
  ASSERT_TRUE(r) << r.error().message;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_GT(reqs[0].bodySize, static_cast<std::uint64_t>(kSize));
  EXPECT_EQ(std::to_string(reqs[0].bodySize), reqs[0].header("Content-Length").value_or(""));
  EXPECT_FALSE(reqs[0].header("Expect"));
  EXPECT_FALSE(reqs[0].header("Transfer-Encoding"));
  EXPECT_LT(peak, 100u << 20);
  RecordProperty("PeakRSSBeforeMiB", std::to_string(before >> 20));
  RecordProperty("PeakRSSMiB", std::to_string(peak >> 20));
  std::printf("VmHWM before %llu MiB, after a 1 GiB upload %llu MiB\n",
              static_cast<unsigned long long>(before >> 20),
              static_cast<unsigned long long>(peak >> 20));
}

}  // namespace
}  // namespace tw::core
