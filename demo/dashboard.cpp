/*
 * Turns the JSON description of a dashboard into a checked Dashboard and holds the text helpers
 * the form handlers use. LoadDashboard reads the flat text maps first, then walks the sections,
 * decoding each one and having checkActions compare its actions with those maps. The same walk
 * collects the endpoints of post actions, and the file's flash templates are attached to them
 * afterwards. The first problem found ends the load with a message that starts with the file path.
 */
#include "dashboard.h"

#include <fstream>
#include <set>
#include <sstream>

#include "core/types.h"
#include "json_out.h"

namespace tw::demo {
namespace {

// A missing or null key gives an empty map, which makes these parts of the file optional. Any
// other non-object, or one entry that is not text, is an error.
Result<std::map<std::string, std::string>> textMap(const tw::core::Value& root,
                                                   std::string_view key) {
  std::map<std::string, std::string> out;
  const auto* v = root.find(key);
  if (!v || v->isNull()) return out;
  if (!v->isObject()) return Fail(std::string("\"").append(key).append("\" muss ein Objekt sein"));
  for (const auto& [k, e] : v->asObject()) {
    if (!e.isString()) {
      return Fail(std::string("\"").append(key).append("\".").append(k).append(" muss Text sein"));
    }
    out[k] = e.asString();
  }
  return out;
}

// Needs d.operations and d.browserTargets filled beforehand and adds to d.endpoints as it goes.
// Kinds other than the three tested here pass unchecked.
Status checkActions(const tw::core::Section& section, Dashboard& d) {
  for (const auto& a : section.Actions) {
    std::string where = "Bereich \"" + section.ID + "\", Aktion \"" + a.ID + "\": ";
    if (a.Kind == "desktop") {
      const std::string& op = a.Op.empty() ? a.ID : a.Op;
      if (!d.operations.contains(op)) {
        return Fail(where + "Operation \"" + op + "\" fehlt in \"operations\"");
      }
    } else if (a.Kind == "browser") {
      if (!d.browserTargets.contains(a.Target)) {
        return Fail(where + "Ziel \"" + a.Target + "\" fehlt in \"browser_targets\"");
      }
    } else if (a.Kind == "post") {
      // Absolute endpoints belong to some other server; the demo can only
      // answer the ones below its own base URL.
      if (a.Endpoint.starts_with("http://") || a.Endpoint.starts_with("https://")) continue;
      std::string path = EndpointPath(a.Endpoint);
      if (path.empty() || path.starts_with("api/desktop-v2.php")) {
        return Fail(where + "ungültiger Endpunkt \"" + a.Endpoint + "\"");
      }
      if (path.find_first_of("?#") != std::string::npos) {
        return Fail(where + "Endpunkt mit Query wird nicht unterstützt: \"" + a.Endpoint + "\"");
      }
      // Several actions may post to one path; try_emplace leaves an existing entry alone. The
      // empty template stands unless LoadDashboard finds one in the file.
      d.endpoints.try_emplace(path, "");
    }
  }
  return {};
}

}  // namespace

// The pointer refers into sections, so it is valid only while that vector stays unchanged.
const tw::core::Value* Dashboard::findSection(std::string_view id) const {
  for (const auto& s : sections) {
    const auto* sid = s.find("id");
    if (sid && sid->isString() && sid->asString() == id) return &s;
  }
  return nullptr;
}

std::string CutText(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[max] is the first byte to be dropped; while it is a UTF-8 continuation byte, the cut moves
  // left. "Grüße" with max 3 would split the ü (bytes 2 and 3), so n falls to 2 and the result is
  // "Gr…". The ellipsis comes on top of max.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n) + "…";
}

std::string EndpointPath(std::string_view endpoint) {
  while (endpoint.starts_with('/')) endpoint.remove_prefix(1);
  return std::string(endpoint);
}

Result<Dashboard> LoadDashboard(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(path + ": Datei kann nicht gelesen werden");
  std::stringstream buf;
  buf << in.rdbuf();
  auto root = tw::core::ParseJSON(buf.str());
  if (!root) return Fail(path + ": " + root.error().message);
  if (!root->isObject()) return Fail(path + ": erwartet ein JSON-Objekt");

  auto where = [&](const std::string& msg) { return Fail(path + ": " + msg); };
  Dashboard d;
  if (const auto* v = root->find("api_version"); v && v->isString()) d.apiVersion = v->asString();
  if (const auto* v = root->find("site_owner"); v && v->isBool()) d.siteOwner = v->asBool();

  auto channel = textMap(*root, "channel");
  if (!channel) return where(channel.error().message);
  tw::core::Object channelObj;
  for (auto& [k, v] : *channel) channelObj.emplace_back(k, tw::core::Value(v));
  d.channel = tw::core::Value(std::move(channelObj));

  auto ops = textMap(*root, "operations");
  if (!ops) return where(ops.error().message);
  d.operations = std::move(*ops);
  auto targets = textMap(*root, "browser_targets");
  if (!targets) return where(targets.error().message);
  d.browserTargets = std::move(*targets);
  // Kept aside until the sections are read, because d.endpoints has no entries to attach templates
  // to before then.
  auto endpoints = textMap(*root, "endpoints");
  if (!endpoints) return where(endpoints.error().message);

  const auto* sections = root->find("sections");
  if (!sections || !sections->isArray() || sections->asArray().empty()) {
    return where("\"sections\" muss eine nicht leere Liste sein");
  }
  std::set<std::string> ids;
  for (const auto& s : sections->asArray()) {
    // Decode each section exactly as the client will, so a broken data file
    // fails here rather than as an error page in the window.
    tw::core::Value reply(tw::core::Object{{"ok", true}, {"section", s}});
    auto decoded = tw::core::DecodeSectionReply(WriteJSON(reply));
    if (!decoded) return where(decoded.error().message);
    const auto& sec = decoded->Section;
    if (sec.ID.empty()) return where("Bereich ohne \"id\"");
    if (!ids.insert(sec.ID).second) return where("doppelte Bereichs-ID \"" + sec.ID + "\"");
    if (auto ok = checkActions(sec, d); !ok) return where(ok.error().message);
    // The value from the file is stored, not the decoded form, since sections are served as they
    // are.
    d.sections.push_back(s);
  }
  for (auto& [endpoint, tmpl] : *endpoints) {
    auto it = d.endpoints.find(EndpointPath(endpoint));
    if (it == d.endpoints.end()) {
      return where("Endpunkt \"" + endpoint + "\" gehört zu keiner post-Aktion");
    }
    it->second = tmpl;
  }
  return d;
}

// Works in one pass and does not scan inserted text again, so a submitted value containing
// "{random}" stays literal. In "Hallo {name}!" the braces are at 6 and 11, and scanning resumes at
// 12. A "{" without a later "}" is copied unchanged with the rest.
std::string ExpandTemplate(
    std::string_view tmpl,
    const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  std::string out;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    auto open = tmpl.find('{', i);
    if (open == std::string_view::npos) break;
    auto close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos) break;
    out.append(tmpl.substr(i, open - i));
    out += lookup(tmpl.substr(open + 1, close - open - 1)).value_or("");
    i = close + 1;
  }
  out.append(tmpl.substr(i));
  return out;
}

}  // namespace tw::demo
