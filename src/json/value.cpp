#include "json/value.h"

#include <algorithm>

namespace qm::json {

namespace {

auto lower_bound_key(Object& members, std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; });
}

}  // namespace

JsonValue JsonValue::object(Object members) {
  // A stable sort keeps equal keys in their given order, so the later one can win.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  Object unique;
  unique.reserve(members.size());
  for (auto& m : members) {
    if (!unique.empty() && unique.back().first == m.first) {
      unique.back().second = std::move(m.second);
    } else {
      unique.push_back(std::move(m));
    }
  }
  return JsonValue(Storage(std::in_place_index<7>, std::move(unique)));
}

const JsonValue* JsonValue::find(std::string_view key) const {
  return const_cast<JsonValue*>(this)->find(key);
}

JsonValue* JsonValue::find(std::string_view key) {
  auto& members = as_object();
  auto it = lower_bound_key(members, key);
  if (it == members.end() || it->first != key) return nullptr;
  return &it->second;
}

void JsonValue::set(std::string key, JsonValue value) {
  auto& members = as_object();
  auto it = lower_bound_key(members, key);
  if (it != members.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    members.emplace(it, std::move(key), std::move(value));
  }
}

}  // namespace qm::json
