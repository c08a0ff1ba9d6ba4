#pragma once
// The pieces every request handler of the demo works with.
#include <httplib.h>

#include <string>

#include "core/value.h"
#include "dashboard.h"
#include "options.h"
#include "request_log.h"
#include "state.h"

namespace tw::demo {

struct Context {
  const Dashboard& dashboard;
  const Options& options;
  DemoState& state;
  RequestLog* log;  // null without --log-requests
};

// The desktop interface: api/desktop-v2.php.
void RegisterAPI(httplib::Server& svr, Context& ctx);

// The dashboard endpoints that "post" actions name.
void RegisterForms(httplib::Server& svr, Context& ctx);

// A JSON reply with the given status.
void ReplyJSON(httplib::Response& res, int status, const tw::core::Value& body);

// {"ok": false, "error": message}
void ReplyError(httplib::Response& res, int status, const std::string& message);

}  // namespace tw::demo
