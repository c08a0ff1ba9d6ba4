// The service client against a loopback server: the cost of one request
// through Client::request next to a bare libcurl transfer of the same reply,
// and the throughput of a streamed 256 MiB multipart upload.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/client.h"

namespace {

class Loopback {
 public:
  Loopback() {
    server_.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      // Not a type the server compresses: with a JSON type it gzips every
      // reply for a client that accepts encodings, and that costs the server
      // ~0.4 ms, far more than either client spends.
      res.set_content(std::string(2048, 'x'), "application/octet-stream");
    });
    server_.Get("/api/desktop-v2.php", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true,"flash":{}})", "application/json");
    });
    server_.Post("/upload", [this](const httplib::Request&, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
      reader([](const httplib::MultipartFormData&) { return true; },
             [this](const char*, size_t n) {
               received += n;
               return true;
             });
      res.set_content("ok", "text/plain");
    });
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Loopback() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::atomic<std::uint64_t> received{0};

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

Loopback& server() {
  static Loopback* s = new Loopback();  // outlives the benchmarks; never torn down
  return *s;
}

void BM_ClientRequest(benchmark::State& state) {
  auto client = tw::core::NewClient(server().base(), "token", {});
  for (auto _ : state) {
    auto r = client->Request("GET", "small", nullptr, true);
    if (!r || r->size() != 2048) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ClientRequest)->UseRealTime();

std::size_t collect(char* p, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

// The floor: one easy handle reused for every transfer, no share, no checks.
void BM_RawCurlReusedHandle(benchmark::State& state) {
  tw::core::NewClient("http://x", "", {});  // the same global libcurl set-up
  const std::string url = server().base() + "/small";
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer token");
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(h) != CURLE_OK || body.size() != 2048) state.SkipWithError("failed");
    benchmark::DoNotOptimize(body);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}
BENCHMARK(BM_RawCurlReusedHandle)->UseRealTime();

void BM_MultipartUpload256MiB(benchmark::State& state) {
  char tmpl[] = "/tmp/tw-bench-XXXXXX";
  int fd = ::mkstemp(tmpl);
  constexpr off_t kSize = off_t(256) << 20;
  // Real data rather than a sparse file, so the page cache is read as it
  // would be for a video.
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (off_t off = 0; off < kSize; off += static_cast<off_t>(block.size())) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      state.SkipWithError("cannot write the test file");
      break;
    }
  }
  ::close(fd);
  auto client = tw::core::NewClient(server().base(), "", {});
  tw::core::Action a;
  a.Kind = "post";
  a.Multipart = true;
  a.Endpoint = "upload";
  tw::core::Field f;
  f.Name = "video";
  f.Type = "file";
  a.Fields = {f};
  for (auto _ : state) {
    auto r = client->SubmitAction({}, a, {{0, tmpl}});
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  ::unlink(tmpl);
}
BENCHMARK(BM_MultipartUpload256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
