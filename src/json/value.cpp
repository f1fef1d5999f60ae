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
  auto key_less = [](const Member& a, const Member& b) { return a.first < b.first; };
  // Text that is already canonical arrives sorted and unique: nothing to do.
  bool strictly_sorted = true;
  for (std::size_t i = 1; i < members.size() && strictly_sorted; ++i) {
    strictly_sorted = members[i - 1].first < members[i].first;
  }
  if (!strictly_sorted) {
    // A stable sort keeps equal keys in their given order, so the later one can win.
    // Small objects take an insertion sort, which needs no scratch buffer.
    if (members.size() <= 16) {
      for (std::size_t i = 1; i < members.size(); ++i) {
        for (std::size_t j = i; j > 0 && key_less(members[j], members[j - 1]); --j) {
          std::swap(members[j], members[j - 1]);
        }
      }
    } else {
      std::stable_sort(members.begin(), members.end(), key_less);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (kept > 0 && members[kept - 1].first == members[i].first) {
        members[kept - 1].second = std::move(members[i].second);
      } else {
        if (kept != i) members[kept] = std::move(members[i]);
        ++kept;
      }
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
  }
  return JsonValue(Storage(std::in_place_index<7>, std::move(members)));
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
