#include "json/reader.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "json/member_order.h"
#include "json/pull.h"

namespace qm::json {

namespace {

// The values and keys of the arrays and objects open on the path, shared by all of
// them: a container's parts are pushed as they are read and moved, once, into a vector
// of exactly their count when it closes. Growing each container's own vector instead
// would move its parts at every doubling and allocate several times.
struct ReadStacks {
  std::vector<JsonValue> values;
  std::vector<std::string> keys;
  std::vector<std::uint32_t> order;  // an object's member positions while sorting
  std::string scratch;               // decoded strings and keys
};

// Builds an object from the keys and values pushed since `key_base` / `value_base`:
// members in byte order of the keys, and of equal keys only the last one read.
JsonValue take_object(ReadStacks& st, std::size_t key_base, std::size_t value_base) {
  const std::size_t n = st.keys.size() - key_base;
  std::string* keys = st.keys.data() + key_base;
  JsonValue* values = st.values.data() + value_base;
  Object members;
  members.reserve(n);
  // Canonical text arrives sorted and unique, and then the text order is the order.
  if (strictly_ascending(n, [&](std::size_t x, std::size_t y) { return keys[x] < keys[y]; })) {
    for (std::size_t i = 0; i < n; ++i)
      members.emplace_back(std::move(keys[i]), std::move(values[i]));
    return JsonValue::sorted_object(std::move(members));
  }
  canonical_member_order(
      st.order, std::uint32_t{0}, n,
      [&](std::uint32_t x, std::uint32_t y) { return keys[x] < keys[y]; },
      [&](std::uint32_t x, std::uint32_t y) { return keys[x] == keys[y]; });
  for (std::uint32_t i : st.order) members.emplace_back(std::move(keys[i]), std::move(values[i]));
  return JsonValue::sorted_object(std::move(members));
}

// Reads one value and pushes it onto st.values, while the pull parser checks every
// rule; nesting is bounded by the parser's depth limit, so the recursion is too.
bool read_value(Pull& pull, ReadStacks& st) {
  Next next;
  if (!pull.peek_value(next)) return false;
  switch (next) {
    case Next::Null:
      if (!pull.read_literal(next)) return false;
      st.values.emplace_back();
      return true;
    case Next::True:
    case Next::False:
      if (!pull.read_literal(next)) return false;
      st.values.push_back(JsonValue::boolean(next == Next::True));
      return true;
    case Next::Number: {
      Number number;
      if (!pull.read_number(number)) return false;
      switch (number.kind) {
        case Number::Kind::UInt:
          st.values.push_back(JsonValue::uint(number.u));
          break;
        case Number::Kind::Int:
          st.values.push_back(JsonValue::negative(number.i));
          break;
        case Number::Kind::Double:
          st.values.push_back(JsonValue::number(number.d));
          break;
      }
      return true;
    }
    case Next::String: {
      std::string_view s;
      if (!pull.read_string(s, st.scratch)) return false;
      st.values.push_back(JsonValue::string(std::string(s)));
      return true;
    }
    case Next::Array: {
      const std::size_t base = st.values.size();
      bool more;
      if (!pull.begin_array() || !pull.array_next(true, more)) return false;
      while (more) {
        if (!read_value(pull, st) || !pull.array_next(false, more)) return false;
      }
      Array elements(std::make_move_iterator(st.values.begin() + static_cast<std::ptrdiff_t>(base)),
                     std::make_move_iterator(st.values.end()));
      st.values.resize(base);
      st.values.push_back(JsonValue::array(std::move(elements)));
      return true;
    }
    case Next::Object: {
      const std::size_t value_base = st.values.size();
      const std::size_t key_base = st.keys.size();
      bool more;
      std::string_view key;
      if (!pull.begin_object() || !pull.object_next(true, more, key, st.scratch)) return false;
      while (more) {
        // The key may live in `scratch`, so it is copied before the value reuses it.
        st.keys.emplace_back(key);
        if (!read_value(pull, st) || !pull.object_next(false, more, key, st.scratch)) {
          return false;
        }
      }
      JsonValue object = take_object(st, key_base, value_base);
      st.values.resize(value_base);
      st.keys.resize(key_base);
      st.values.push_back(std::move(object));
      return true;
    }
  }
  return false;
}

}  // namespace

Result<JsonValue> parse(std::string_view text, bool check_utf8) {
  // Kept per thread so that their capacity is reused from line to line; cleared on
  // entry because a failed read leaves parts behind, and let go of when one huge text
  // made them large.
  thread_local ReadStacks stacks;
  constexpr std::size_t kKeptCapacity = 1 << 12;
  stacks.values.clear();
  stacks.keys.clear();
  Pull pull(text, check_utf8);
  const bool ok = read_value(pull, stacks) && pull.finish();
  Result<JsonValue> result = ok ? Result<JsonValue>(std::move(stacks.values.back()))
                                : Result<JsonValue>(std::unexpected(pull.error()));
  stacks.values.clear();
  stacks.keys.clear();
  if (stacks.values.capacity() > kKeptCapacity) stacks.values = {};
  if (stacks.keys.capacity() > kKeptCapacity) stacks.keys = {};
  if (stacks.order.capacity() > kKeptCapacity) stacks.order = {};
  return result;
}

}  // namespace qm::json
