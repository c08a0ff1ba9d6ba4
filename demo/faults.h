#pragma once
// Fault switches: replies the desktop program must survive, chosen per request
// kind on the command line (--fault TARGET=KIND), for the fault trials.
#include <httplib.h>

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tw::demo {

class DemoState;

enum class FaultKind {
  Slow,      // the reply's body trickles out over `ms` milliseconds
  Drop,      // the connection closes after half the announced body
  Cut,       // a complete reply whose body is the first half of the real one
  Huge,      // a 9 MiB JSON reply
  BadUTF8,   // the real reply with bytes that are not UTF-8 in it
  Redirect,  // a redirect loop between two addresses of this service
  Html500,   // HTTP 500 with an HTML error page, as a proxy sends it
  Html403,   // HTTP 403 with an HTML page, as a proxy or web firewall sends it
};

struct Fault {
  FaultKind kind = FaultKind::Slow;
  int ms = 0;  // Slow only
};

// Target (session, manifest, connect, section, section:ID, submit, op:NAME) -> fault.
using Faults = std::map<std::string, Fault, std::less<>>;

// "TARGET=KIND" with KIND one of slow[:MS], drop, cut, huge, badutf8,
// redirect, html500, html403.
Status ParseFault(std::string_view arg, Faults& into);

// The fault for the first of the targets that has one, or null.
const Fault* FindFault(const Faults& faults, std::initializer_list<std::string_view> targets);

// Turns the finished reply `res` into the faulty one.
void ApplyFault(const Fault& fault, DemoState& state, httplib::Response& res);

// The two addresses the redirect loop bounces between.
void RegisterRedirectLoop(httplib::Server& svr);

}  // namespace tw::demo
