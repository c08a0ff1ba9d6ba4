// api/desktop-v2.php: pairing, session, manifest, sections, browser links,
// desktop operations and flash messages.
#include <chrono>
#include <string>

#include "json_out.h"
#include "random.h"
#include "server.h"

namespace tw::demo {
namespace {

using tw::core::Object;
using tw::core::Value;

// Server patterns are regular expressions: the dot is escaped.
constexpr char kScript[] = R"(/api/desktop-v2\.php)";

// The one action that dispatch runs without a token, since it is what hands the token out. A
// missing, empty or refused code is answered with status 200 and ok=false; only a wrong method
// gets an HTTP error.
void redeem(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return ReplyError(res, 405, "redeem erwartet POST.");
  if (!req.has_param("code") || req.get_param_value("code").empty()) {
    return ReplyJSON(res, 200,
                     Value(Object{{"ok", false}, {"error", "Kein Kopplungscode angegeben."}}));
  }
  auto token = ctx.state.Redeem(req.get_param_value("code"));
  if (!token) {
    return ReplyJSON(
        res, 200,
        Value(Object{{"ok", false},
                     {"error", "Der Kopplungscode ist ungültig oder wurde bereits verwendet."}}));
  }
  ReplyJSON(res, 200, Value(Object{{"ok", true}, {"token", *token}}));
}

void session(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  if (ctx.options.failSession) {
    return ReplyError(res, 401, "Sitzung abgelehnt (Demo-Szenario --fail-session).");
  }
  // The request's own Cookie header goes in and the resulting id goes back as the cookie. flash
  // passes the same header to TakeFlash, so a client has to keep the cookie to be recognised
  // there.
  auto s = ctx.state.OpenSession(req.get_header_value("Cookie"));
  res.set_header("Set-Cookie", std::string(DemoState::kCookieName) + "=" + s.id +
                                   "; Path=/; HttpOnly; SameSite=Lax");
  ReplyJSON(res, 200,
            Value(Object{{"ok", true},
                         {"api_version", ctx.dashboard.apiVersion},
                         {"csrf", s.csrf},
                         {"site_owner", ctx.dashboard.siteOwner},
                         {"channel", ctx.dashboard.channel}}));
}

void manifest(Context& ctx, httplib::Response& res) {
  tw::core::Array sections;
  for (const auto& s : ctx.dashboard.sections) {
    // Each section in the dashboard must have an id, because the result of find is dereferenced
    // directly. A missing title becomes an empty string.
    sections.push_back(Value(
        Object{{"id", *s.find("id")}, {"title", s.find("title") ? *s.find("title") : Value("")}}));
  }
  ReplyJSON(res, 200,
            Value(Object{{"ok", true},
                         {"api_version", ctx.dashboard.apiVersion},
                         {"sections", Value(std::move(sections))},
                         {"channel", ctx.dashboard.channel}}));
}

// The order of the steps matters for the scenarios: the delay comes first, then the forced
// failure, then the lookup. A section with a 2000 ms delay that is also set to fail therefore
// answers 500 after two seconds, not at once.
void section(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string id = req.get_param_value("section");
  if (id.empty()) return ReplyError(res, 400, "Parameter \"section\" fehlt.");
  if (auto it = ctx.options.sectionDelays.find(id); it != ctx.options.sectionDelays.end()) {
    // Sleep returns false when the wait was cut short by the service ending; the request is then
    // answered instead of carrying on.
    if (!ctx.state.Sleep(std::chrono::milliseconds(it->second))) {
      return ReplyError(res, 503, "Der Demo-Dienst wird beendet.");
    }
  }
  if (ctx.options.failSections.contains(id)) {
    return ReplyError(res, 500, "Bereich vorübergehend nicht verfügbar (Demo-Szenario).");
  }
  const Value* s = ctx.dashboard.findSection(id);
  if (!s) return ReplyError(res, 404, "Unbekannter Bereich: " + CutText(id, 80));
  ReplyJSON(res, 200, Value(Object{{"ok", true}, {"section", *s}}));
}

void browserURL(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string target = req.get_param_value("target");
  // The target is only a key into the dashboard's table. The URL sent back comes from that table,
  // never from the request.
  auto it = ctx.dashboard.browserTargets.find(target);
  if (it == ctx.dashboard.browserTargets.end()) {
    return ReplyError(res, 404, "Unbekanntes Ziel: " + CutText(target, 80));
  }
  ReplyJSON(res, 200, Value(Object{{"ok", true}, {"url", it->second}}));
}

// Nothing is carried out beyond the optional delay: the reply is the operation's message template
// with its placeholders filled in. An unknown operation gets status 200 with ok=false, unlike an
// unknown section, which gets 404.
void execute(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return ReplyError(res, 405, "execute erwartet POST.");
  std::string op = req.get_param_value("op");
  if (auto d = ctx.options.opDelays.find(op); d != ctx.options.opDelays.end()) {
    if (!ctx.state.Sleep(std::chrono::milliseconds(d->second))) {
      return ReplyError(res, 503, "Der Demo-Dienst wird beendet.");
    }
  }
  auto it = ctx.dashboard.operations.find(op);
  if (it == ctx.dashboard.operations.end()) {
    return ReplyJSON(
        res, 200,
        Value(Object{{"ok", false}, {"error", "Unbekannte Operation: " + CutText(op, 80)}}));
  }
  // Gives ExpandTemplate the value for a placeholder name. The names "random" and "fields" are
  // taken first, so a request parameter of either name cannot be reached by its own placeholder.
  // For a parameter that was not sent it returns nullopt, while one sent empty gives an empty
  // string.
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "random") return RandomSlug(12);
    if (name == "fields") {
      std::string all;
      for (const auto& [k, v] : req.params) {
        // The two routing parameters are left out: action=execute, op=save, a=1, b=2 gives "a=1,
        // b=2".
        if (k == "action" || k == "op") continue;
        if (!all.empty()) all += ", ";
        all += k + "=" + CutText(v, 60);
      }
      return all;
    }
    std::string key(name);
    if (!req.has_param(key)) return std::nullopt;
    return CutText(req.get_param_value(key), 200);
  };
  ReplyJSON(res, 200, Value(Object{{"ok", true}, {"message", ExpandTemplate(it->second, lookup)}}));
}

void flash(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  Object flash;
  // Without a waiting message the reply is still ok=true, with an empty flash object.
  if (auto msg = ctx.state.TakeFlash(req.get_header_value("Cookie"))) {
    flash.emplace_back("message", *msg);
    flash.emplace_back("type", "success");
  }
  ReplyJSON(res, 200, Value(Object{{"ok", true}, {"flash", Value(std::move(flash))}}));
}

void dispatch(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  // Logged before any check, so refused requests are in the log too.
  if (ctx.log) ctx.log->Write(req);
  std::string action = req.get_param_value("action");
  if (action == "redeem") return redeem(ctx, req, res);
  // Everything but pairing needs the desktop token, checked before the
  // action is even looked at so an unpaired caller learns nothing.
  if (!ctx.state.Authorized(req.get_header_value("Authorization"))) {
    return ReplyError(res, 401, "Nicht angemeldet: Desktop-Token fehlt oder ist ungültig.");
  }
  // Comes before the GET check because execute demands POST and tests that itself. Below it, an
  // unknown action gets 405 when posted and 400 when fetched with GET.
  if (action == "execute") return execute(ctx, req, res);
  if (req.method != "GET") return ReplyError(res, 405, action + " erwartet GET.");
  if (action == "session") return session(ctx, req, res);
  if (action == "manifest") return manifest(ctx, res);
  if (action == "section") return section(ctx, req, res);
  if (action == "browser_url") return browserURL(ctx, req, res);
  if (action == "flash") return flash(ctx, req, res);
  ReplyError(res, 400, "Unbekannte Aktion: " + CutText(action, 80));
}

}  // namespace

// The replies of all handlers here, errors included, are built through this function, so each
// starts out with no-store and the JSON content type.
void ReplyJSON(httplib::Response& res, int status, const Value& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(WriteJSON(body), "application/json; charset=utf-8");
}

void ReplyError(httplib::Response& res, int status, const std::string& message) {
  ReplyJSON(res, status, Value(Object{{"ok", false}, {"error", message}}));
}

// The handler keeps a reference to ctx, so ctx must outlive the server's use of it. Both methods
// are registered with the same handler, which lets dispatch answer a wrong method with its own
// JSON error.
void RegisterAPI(httplib::Server& svr, Context& ctx) {
  auto handler = [&ctx](const httplib::Request& req, httplib::Response& res) {
    // The real reply is built first and a fault is applied to it afterwards. A faulted session
    // request has thus already opened its session, and a faulted execute has already waited out
    // its delay. Refused requests are matched against the faults as well.
    dispatch(ctx, req, res);
    if (ctx.options.faults.empty()) return;
    const std::string action = req.get_param_value("action");
    const Fault* fault = nullptr;
    if (action == "session" || action == "manifest") {
      // A fault can be set under a narrow or a shared name: "session" or "connect" here,
      // "section:news" or "section" for a section with the id news. Operations match only by "op:"
      // and their name, and the remaining actions have no faults.
      fault = FindFault(ctx.options.faults, {action, "connect"});
    } else if (action == "section") {
      fault =
          FindFault(ctx.options.faults, {"section:" + req.get_param_value("section"), "section"});
    } else if (action == "execute") {
      fault = FindFault(ctx.options.faults, {"op:" + req.get_param_value("op")});
    }
    if (fault) ApplyFault(*fault, ctx.state, res);
  };
  svr.Get(kScript, handler);
  svr.Post(kScript, handler);
}

}  // namespace tw::demo
