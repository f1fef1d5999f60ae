#include "json/value.h"

#include <algorithm>
#include <cstdint>

namespace qm::json {

namespace {

auto lower_bound_key(Object& members, std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; });
}

}  // namespace

JsonValue JsonValue::object(Object members) {
  // Text that is already canonical arrives sorted and unique: nothing to do.
  bool strictly_sorted = true;
  for (std::size_t i = 1; i < members.size() && strictly_sorted; ++i) {
    strictly_sorted = members[i - 1].first < members[i].first;
  }
  if (strictly_sorted) return JsonValue(Storage(std::in_place_index<7>, std::move(members)));

  // Sort positions rather than members (a member is costly to move), stably, so that
  // of equal keys the later one comes last and wins; then move each kept member once.
  const std::size_t n = members.size();
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  auto less = [&](std::uint32_t a, std::uint32_t b) { return members[a].first < members[b].first; };
  if (n <= 16) {
    for (std::size_t i = 1; i < n; ++i) {
      const std::uint32_t moving = order[i];
      std::size_t j = i;
      for (; j > 0 && less(moving, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = moving;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), less);
  }
  Object sorted;
  sorted.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && members[order[i]].first == members[order[i + 1]].first) continue;
    sorted.push_back(std::move(members[order[i]]));
  }
  return JsonValue(Storage(std::in_place_index<7>, std::move(sorted)));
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
