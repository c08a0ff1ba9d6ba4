// tidewhistle-demo: a stand-in for the streaming service, for trying the
// desktop program and for its tests. Reads its options and dashboard, binds
// to loopback, prints where it listens and the pairing code, and serves until
// SIGINT or SIGTERM.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "dashboard.h"
#include "options.h"
#include "random.h"
#include "server.h"
#include "state.h"

namespace {

constexpr char kHost[] = "127.0.0.1";

// Clients keep connections alive for a few seconds each; a larger pool than
// the library's default keeps a window, its tests and a browser tab from
// waiting on each other.
constexpr std::size_t kWorkers = 32;

// A page for whoever opens the base URL in a browser.
void serveIndex(httplib::Server& svr) {
  svr.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<!doctype html><meta charset=utf-8><title>Tidewhistle Demo-Dienst</title>"
        "<p>Tidewhistle Demo-Dienst (Demo-Software, kein echter Streamingdienst).</p>"
        "<p>Die Desktop-Schnittstelle liegt unter <code>api/desktop-v2.php</code>.</p>",
        "text/html; charset=utf-8");
  });
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = tw::demo::ParseOptions(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "tidewhistle-demo: %s\nHilfe: tidewhistle-demo --help\n",
                 opts.error().message.c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(tw::demo::HelpText().c_str(), stdout);
    return 0;
  }
  auto dashboard = tw::demo::LoadDashboard(opts->dataPath);
  if (!dashboard) {
    std::fprintf(stderr, "tidewhistle-demo: %s\n", dashboard.error().message.c_str());
    return 1;
  }

  // Signals are taken by sigwait below; blocking them before any thread
  // starts keeps the server's workers from being interrupted by them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);  // forget the sessions, then serve on
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Written by the server's workers until they are joined below.
  std::unique_ptr<tw::demo::RequestLog> log;
  if (!opts->logRequests.empty()) {
    auto opened = tw::demo::RequestLog::Open(opts->logRequests);
    if (!opened) {
      std::fprintf(stderr, "tidewhistle-demo: %s\n", opened.error().message.c_str());
      return 1;
    }
    log = std::move(*opened);
  }

  std::string code = opts->pairingCode.empty() ? tw::demo::RandomPairingCode() : opts->pairingCode;
  std::string token = opts->token.empty() ? tw::demo::RandomHex(32) : opts->token;
  tw::demo::DemoState state(code, token);
  tw::demo::Context ctx{*dashboard, *opts, state, log.get()};

  httplib::Server svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // A worker holds an idle kept-alive connection until this time-out runs
  // out, and stopping waits for every worker: a short one keeps SIGTERM quick
  // while the desktop client still holds its pooled connections.
  svr.set_keep_alive_timeout(1);
  // Small replies would otherwise wait out the peer's delayed ACK (~40 ms).
  svr.set_tcp_nodelay(true);
  // The library's default adds SO_REUSEPORT, which lets a second demo bind the
  // same port and silently split the requests between both.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  tw::demo::RegisterAPI(svr, ctx);
  tw::demo::RegisterForms(svr, ctx);
  serveIndex(svr);
  tw::demo::RegisterRedirectLoop(svr);
  // The control for harnesses: forget every session now, answered once done.
  svr.Post("/demo-control/forget-sessions",
           [&state](const httplib::Request&, httplib::Response& res) {
             state.ForgetSessions();
             res.status = 204;
           });

  int port = opts->port;
  if (port == 0) {
    port = svr.bind_to_any_port(kHost);
  } else if (!svr.bind_to_port(kHost, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "tidewhistle-demo: Port %d auf %s kann nicht gebunden werden\n",
                 opts->port, kHost);
    return 1;
  }

  std::atomic<bool> ended{false};
  std::thread server([&] {
    svr.listen_after_bind();
    ended = true;
  });
  // stop() only reaches a server that is already running.
  while (!svr.is_running() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (ended) {
    server.join();
    std::fputs("tidewhistle-demo: Server konnte nicht starten\n", stderr);
    return 1;
  }

  std::printf("Base URL: http://%s:%d\nPairing code: %s\n", kHost, port,
              state.pairingCode().c_str());
  std::fflush(stdout);

  std::thread forgetter;
  if (opts->forgetSessionsEvery > 0) {
    forgetter = std::thread([&] {
      while (state.Sleep(std::chrono::seconds(opts->forgetSessionsEvery))) state.ForgetSessions();
    });
  }

  int sig = 0;
  while (sigwait(&stopSignals, &sig) == 0 && sig == SIGUSR1) state.ForgetSessions();
  state.Stop();
  svr.stop();
  server.join();
  if (forgetter.joinable()) forgetter.join();
  return 0;
}
