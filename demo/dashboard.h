#pragma once
// The dashboard the demo serves, read once from its JSON description.
//
// File layout (top-level object):
//   "api_version"      text, echoed by session and manifest
//   "site_owner"       boolean, echoed by session
//   "channel"          object of texts ("display_name", "login_name", ...)
//   "sections"         list of section objects, served as they are by
//                      action=section; "id" and "title" also make the manifest
//   "operations"       object: operation name -> message template (execute)
//   "browser_targets"  object: target name -> URL (browser_url)
//   "endpoints"        object: endpoint path -> flash template (post actions)
//
// Templates replace {name} with the submitted value of that name (cut to 200
// bytes), {fields} with every submitted "name=value" but the CSRF value,
// {files} with the uploaded files and their sizes, and {random} with a fresh
// random slug. Unknown names become empty text.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/value.h"

namespace tw::demo {

struct Dashboard {
  std::string apiVersion;
  bool siteOwner = false;
  tw::core::Value channel;                // object of texts
  std::vector<tw::core::Value> sections;  // section objects, in manifest order
  std::map<std::string, std::string> operations;
  std::map<std::string, std::string> browserTargets;
  // Every endpoint of a "post" action, as a path below the base URL (no
  // leading "/"), with its flash template (empty: the default echo).
  std::map<std::string, std::string> endpoints;

  const tw::core::Value* findSection(std::string_view id) const;
};

// Reads and checks the file: every section must decode the way the desktop
// client will decode it, and every operation, browser target and endpoint
// that an action names must be served.
Result<Dashboard> LoadDashboard(const std::string& path);

// Expands {name} placeholders; `lookup` answers a name or nothing (empty).
std::string ExpandTemplate(
    std::string_view tmpl,
    const std::function<std::optional<std::string>(std::string_view)>& lookup);

// Submitted text echoed into a message, cut to at most `max` bytes on a
// character boundary with "…" appended, so a pasted novel does not become the
// status line.
std::string CutText(const std::string& s, std::size_t max);

// The path an endpoint is served under: leading "/" removed.
std::string EndpointPath(std::string_view endpoint);

}  // namespace tw::demo
