/*
 * Keeps an object's members ascending by key bytes with each key once, so lookup and insertion can
 * both binary-search. object() stores an already strictly ascending list as it is. For any other
 * list it gets indices from canonical_member_order and moves the members in that order into a new
 * vector.
 */
#include "json/value.h"

#include <algorithm>
#include <cstdint>

#include "json/member_order.h"

namespace qm::json {

namespace {

auto lower_bound_key(Object& members, std::string_view key) {
  return std::lower_bound(
      members.begin(), members.end(), key,
      [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; });
}

}  // namespace

JsonValue JsonValue::object(Object members) {
  // Text that is already canonical arrives sorted and unique: nothing to do.
  if (strictly_ascending(members.size(), [&](std::size_t x, std::size_t y) {
        return members[x].first < members[y].first;
      })) {
    return JsonValue(Storage(std::in_place_index<7>, std::move(members)));
  }

  std::vector<std::uint32_t> order;
  canonical_member_order(
      order, std::uint32_t{0}, members.size(),
      [&](std::uint32_t x, std::uint32_t y) { return members[x].first < members[y].first; },
      [&](std::uint32_t x, std::uint32_t y) { return members[x].first == members[y].first; });
  Object sorted;
  sorted.reserve(order.size());
  for (std::uint32_t i : order) sorted.push_back(std::move(members[i]));
  return JsonValue(Storage(std::in_place_index<7>, std::move(sorted)));
}

const JsonValue* JsonValue::find(std::string_view key) const {
  // This reuses the mutable search through const_cast; the search only reads.
  return const_cast<JsonValue*>(this)->find(key);
}

JsonValue* JsonValue::find(std::string_view key) {
  auto& members = as_object();
  auto it = lower_bound_key(members, key);
  // The lower bound is the first key not less than `key`, so it matches only when equal: searching
  // "b" in ["a","c"] lands on "c" and gives nullptr.
  if (it == members.end() || it->first != key) return nullptr;
  return &it->second;
}

void JsonValue::set(std::string key, JsonValue value) {
  auto& members = as_object();
  auto it = lower_bound_key(members, key);
  if (it != members.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    // Inserting at the lower bound keeps the keys ascending and unique.
    members.emplace(it, std::move(key), std::move(value));
  }
}

}  // namespace qm::json
