#include "core/value.h"

#include <algorithm>

namespace tw::core {

Value::Value(tw::core::Object o) {
  // Stable sort keeps duplicates in input order; keeping the last of each run
  // gives the same result as a reader that overwrites earlier members.
  std::stable_sort(o.begin(), o.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  tw::core::Object unique;
  unique.reserve(o.size());
  for (auto& member : o) {
    if (!unique.empty() && unique.back().first == member.first) {
      unique.back().second = std::move(member.second);
    } else {
      unique.push_back(std::move(member));
    }
  }
  data_ = std::move(unique);
}

const Value* Value::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  const auto& members = asObject();
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const auto& m, std::string_view k) { return m.first < k; });
  if (it == members.end() || it->first != key) return nullptr;
  return &it->second;
}

}  // namespace tw::core
