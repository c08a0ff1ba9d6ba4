// The JSON value tree: its accessors and a destructor that never recurses.
#include "core/value.h"

#include <algorithm>

namespace tw::core {

Value::Value(tw::core::Object o) {
  auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
  bool ordered = true;
  for (std::size_t i = 1; i < o.size() && ordered; ++i) ordered = less(o[i - 1], o[i]);
  if (!ordered) {
    // Stable sort keeps duplicates in input order; keeping the last of each
    // run gives the same result as a reader that overwrites earlier members.
    std::stable_sort(o.begin(), o.end(), less);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < o.size(); ++i) {
      if (kept > 0 && o[kept - 1].first == o[i].first) {
        o[kept - 1].second = std::move(o[i].second);
      } else {
        if (kept != i) o[kept] = std::move(o[i]);
        ++kept;
      }
    }
    o.erase(o.begin() + static_cast<std::ptrdiff_t>(kept), o.end());
  }
  data_ = std::move(o);
}

namespace {

bool hasChildren(const Value& v) {
  return (v.isArray() && !v.asArray().empty()) || (v.isObject() && !v.asObject().empty());
}

// Moves every child that has children of its own onto a heap list and takes
// those apart one by one, so each destructor that finally runs sees only
// leaves and the stack depth stays constant however deep the tree is.
void releaseIteratively(Value& root) noexcept {
  std::vector<Value> pending;
  auto detach = [&pending](Value& v) {
    if (v.isArray()) {
      for (auto& child : v.asArray()) {
        if (hasChildren(child)) pending.push_back(std::move(child));
      }
    } else if (v.isObject()) {
      for (auto& member : v.asObject()) {
        if (hasChildren(member.second)) pending.push_back(std::move(member.second));
      }
    }
  };
  detach(root);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    detach(v);
  }
}

// Empties, children first, every child of `v` that has children, so `v`'s
// own containers end up holding leaves only. Ordinary trees are a few levels
// deep and are taken apart by bounded recursion; past kMaxDepth the rest of a
// subtree goes the iterative way.
constexpr int kMaxDepth = 64;

void releaseChildren(Value& v, int depth) noexcept {
  auto release = [depth](Value& child) {
    if (!hasChildren(child)) return;
    if (depth < kMaxDepth) {
      releaseChildren(child, depth + 1);
    } else {
      releaseIteratively(child);
    }
    child = Value();
  };
  if (v.isArray()) {
    for (auto& child : v.asArray()) release(child);
  } else if (v.isObject()) {
    for (auto& member : v.asObject()) release(member.second);
  }
}

}  // namespace

Value::Value(const Value& other) {
  // Each step copies one node and leaves its children as nulls to be filled
  // by later steps; the target vectors are sized before their addresses are
  // taken, so the pointers stay valid.
  std::vector<std::pair<const Value*, Value*>> pending{{&other, this}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    if (from->isArray()) {
      const auto& src = from->asArray();
      to->data_ = tw::core::Array(src.size());
      auto& dst = to->asArray();
      for (std::size_t i = 0; i < src.size(); ++i) pending.emplace_back(&src[i], &dst[i]);
    } else if (from->isObject()) {
      const auto& src = from->asObject();
      tw::core::Object members;
      members.reserve(src.size());
      for (const auto& m : src) members.emplace_back(m.first, Value());
      to->data_ = std::move(members);
      auto& dst = to->asObject();
      for (std::size_t i = 0; i < src.size(); ++i)
        pending.emplace_back(&src[i].second, &dst[i].second);
    } else {
      to->data_ = from->data_;
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

bool Value::operator==(const Value& other) const {
  std::vector<std::pair<const Value*, const Value*>> pending{{this, &other}};
  while (!pending.empty()) {
    auto [a, b] = pending.back();
    pending.pop_back();
    if (a->kind() != b->kind()) return false;
    if (a->isArray()) {
      const auto &x = a->asArray(), &y = b->asArray();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) pending.emplace_back(&x[i], &y[i]);
    } else if (a->isObject()) {
      const auto &x = a->asObject(), &y = b->asObject();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].first != y[i].first) return false;
        pending.emplace_back(&x[i].second, &y[i].second);
      }
    } else if (a->data_ != b->data_) {
      return false;
    }
  }
  return true;
}

Value::~Value() {
  if (hasChildren(*this)) releaseNested();
}

void Value::releaseNested() noexcept {
  releaseChildren(*this, 0);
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
