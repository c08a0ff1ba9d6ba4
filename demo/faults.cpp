/*
 * Replaces good replies with deliberately broken ones. ParseFault fills a map from target to
 * fault, and a request handler first completes its genuine reply, then asks FindFault and passes
 * any hit to ApplyFault, so the request's own effects have already happened. Slow and Drop install
 * a content provider that runs after the handler returns; the other kinds rewrite the reply on the
 * spot. Redirect depends on the routes from RegisterRedirectLoop.
 */
#include "faults.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>

#include "state.h"

namespace tw::demo {
namespace {

constexpr char kLoopA[] = "/fault-loop/a";
constexpr char kLoopB[] = "/fault-loop/b";
constexpr std::size_t kHugeBytes = 9u << 20;

const std::map<std::string_view, FaultKind> kKinds = {
    {"slow", FaultKind::Slow},       {"drop", FaultKind::Drop},
    {"cut", FaultKind::Cut},         {"huge", FaultKind::Huge},
    {"badutf8", FaultKind::BadUTF8}, {"redirect", FaultKind::Redirect},
    {"html500", FaultKind::Html500}, {"html403", FaultKind::Html403},
};

// The length checks demand something after the prefix, so "section:" alone is refused. The ID or
// name itself is not compared with the dashboard.
bool knownTarget(std::string_view t) {
  if (t == "session" || t == "manifest" || t == "connect" || t == "section" || t == "submit") {
    return true;
  }
  return (t.starts_with("section:") && t.size() > 8) || (t.starts_with("op:") && t.size() > 3);
}

std::string htmlPage(int status, std::string_view title) {
  std::string head = std::to_string(status) + " " + std::string(title);
  return "<!DOCTYPE html>\r\n<html>\r\n<head><title>" + head +
         "</title></head>\r\n<body>\r\n<center><h1>" + head +
         "</h1></center>\r\n<hr><center>gateway</center>\r\n</body>\r\n</html>\r\n";
}

}  // namespace

// Splits at the last "=", so "op:a=b=drop" gives the target "op:a=b" and the kind "drop". The map
// is written only on success, and a repeated target replaces its earlier fault.
Status ParseFault(std::string_view arg, Faults& into) {
  auto eq = arg.rfind('=');
  if (eq == std::string_view::npos)
    return Fail("Erwartet ZIEL=ART für --fault: " + std::string(arg));
  std::string_view target = arg.substr(0, eq);
  std::string_view kind = arg.substr(eq + 1);
  if (!knownTarget(target)) return Fail("Unbekanntes Ziel für --fault: " + std::string(target));
  Fault f;
  if (kind.starts_with("slow")) {
    f.kind = FaultKind::Slow;
    f.ms = 10000;
    if (kind.size() > 4) {
      std::string_view num = kind.substr(4);
      if (!num.starts_with(':')) return Fail("Unbekannte Art für --fault: " + std::string(kind));
      num.remove_prefix(1);
      auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), f.ms);
      // from_chars stops at the first character that is not a digit, so the end check is what
      // refuses "slow:5s". Both 0 and 600000 are accepted.
      if (ec != std::errc() || end != num.data() + num.size() || f.ms < 0 || f.ms > 600000) {
        return Fail("Ungültige Dauer für --fault: " + std::string(kind));
      }
    }
  } else if (auto it = kKinds.find(kind); it != kKinds.end()) {
    f.kind = it->second;
  } else {
    return Fail("Unbekannte Art für --fault: " + std::string(kind));
  }
  into[std::string(target)] = f;
  return {};
}

// The order of targets is the priority: listing "section:ID" before "section" lets the specific
// fault win. The pointer refers into the map.
const Fault* FindFault(const Faults& faults, std::initializer_list<std::string_view> targets) {
  for (std::string_view t : targets) {
    if (auto it = faults.find(t); it != faults.end()) return &it->second;
  }
  return nullptr;
}

// Call it last, since it takes over the finished body and content type. Slow keeps a reference to
// state, which must therefore outlive the transfer; the body is shared so that it survives this
// call.
void ApplyFault(const Fault& fault, DemoState& state, httplib::Response& res) {
  std::string type = res.get_header_value("Content-Type");
  if (type.empty()) type = "application/json; charset=utf-8";
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  switch (fault.kind) {
    case FaultKind::Slow: {
      // Twenty pieces with pauses between them: the reply completes, late.
      const std::size_t piece = std::max<std::size_t>(1, (body->size() + 19) / 20);
      const auto pause = std::chrono::milliseconds(fault.ms / 20);
      res.set_content_provider(
          body->size(), type,
          [body, piece, pause, &state](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (!state.Sleep(pause)) return false;
            std::size_t n = std::min(piece, body->size() - offset);
            return sink.write(body->data() + offset, n);
          });
      return;
    }
    case FaultKind::Drop: {
      // The full length is announced; after half of it the connection ends.
      if (body->size() < 2) body->append(64, ' ');
      res.set_content_provider(body->size(), type,
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 return sink.write(body->data(), body->size() / 2);
                               });
      return;
    }
    case FaultKind::Cut:
      // The announced length matches the shortened body, so HTTP sees a complete reply and only
      // the content is damaged: {"ok":true} becomes {"ok".
      res.set_content(body->substr(0, body->size() / 2), type);
      return;
    case FaultKind::Huge: {
      std::string big = "{\"ok\":true,\"padding\":\"";
      // The 2 reserves room for the closing quote and brace, making the total exactly kHugeBytes.
      big.append(kHugeBytes - big.size() - 2, 'x');
      big += "\"}";
      res.status = 200;
      res.set_content(std::move(big), "application/json; charset=utf-8");
      return;
    }
    case FaultKind::BadUTF8: {
      std::string bad = *body;
      auto brace = bad.find('{');
      if (brace == std::string::npos) {
        bad = "{\"text\":\"\xff\xfe\"}";
      } else {
        // FC and FF never occur in UTF-8, while DF and C3 are lead bytes that lack their
        // continuation byte here. The letter e is written as \x65 because a plain e after \xdf
        // would be read as another hex digit. The real members follow the inserted one.
        bad.insert(brace + 1, "\"text\":\"Gr\xfc\xdf\x65 \xc3\x28\xff\",");
      }
      res.set_content(std::move(bad), type);
      return;
    }
    case FaultKind::Redirect:
      res.status = 307;
      res.set_header("Location", kLoopA);
      res.set_content("", "text/plain");
      return;
    case FaultKind::Html500:
      res.status = 500;
      res.set_content(htmlPage(500, "Internal Server Error"), "text/html; charset=utf-8");
      return;
    case FaultKind::Html403:
      res.status = 403;
      res.set_content(htmlPage(403, "Forbidden"), "text/html; charset=utf-8");
      return;
  }
}

void RegisterRedirectLoop(httplib::Server& svr) {
  // 307 keeps the method and body, so a form post bounces as a post.
  auto to = [](const char* next) {
    return [next](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", next);
    };
  };
  // Both methods are registered at both addresses, so the loop has no exit of its own and runs
  // until the client gives up.
  svr.Get(kLoopA, to(kLoopB));
  svr.Post(kLoopA, to(kLoopB));
  svr.Get(kLoopB, to(kLoopA));
  svr.Post(kLoopB, to(kLoopA));
}

}  // namespace tw::demo
