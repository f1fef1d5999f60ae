#include "json/reader.h"

#include <utility>

#include "json/pull.h"

namespace qm::json {

namespace {

// Builds the generic value while the pull parser checks every rule; nesting is bounded
// by the parser's depth limit, so the recursion is too.
bool read_value(Pull& pull, JsonValue& out, std::string& scratch) {
  Next next;
  if (!pull.peek_value(next)) return false;
  switch (next) {
    case Next::Null:
      if (!pull.read_literal(next)) return false;
      out = JsonValue::null();
      return true;
    case Next::True:
    case Next::False:
      if (!pull.read_literal(next)) return false;
      out = JsonValue::boolean(next == Next::True);
      return true;
    case Next::Number: {
      Number number;
      if (!pull.read_number(number)) return false;
      switch (number.kind) {
        case Number::Kind::UInt: out = JsonValue::uint(number.u); break;
        case Number::Kind::Int: out = JsonValue::negative(number.i); break;
        case Number::Kind::Double: out = JsonValue::number(number.d); break;
      }
      return true;
    }
    case Next::String: {
      std::string_view s;
      if (!pull.read_string(s, scratch)) return false;
      out = JsonValue::string(std::string(s));
      return true;
    }
    case Next::Array: {
      Array elements;
      bool more;
      if (!pull.begin_array() || !pull.array_next(true, more)) return false;
      while (more) {
        elements.emplace_back();
        if (!read_value(pull, elements.back(), scratch) || !pull.array_next(false, more)) {
          return false;
        }
      }
      out = JsonValue::array(std::move(elements));
      return true;
    }
    case Next::Object: {
      Object members;
      bool more;
      std::string_view key;
      if (!pull.begin_object() || !pull.object_next(true, more, key, scratch)) return false;
      while (more) {
        // The key may live in `scratch`, so it is copied before the value reuses it.
        members.emplace_back(std::string(key), JsonValue());
        if (!read_value(pull, members.back().second, scratch) ||
            !pull.object_next(false, more, key, scratch)) {
          return false;
        }
      }
      // Sorting and dropping earlier duplicates (the later member wins) happen here.
      out = JsonValue::object(std::move(members));
      return true;
    }
  }
  return false;
}

}  // namespace

Result<JsonValue> parse(std::string_view text, bool check_utf8) {
  Pull pull(text, check_utf8);
  JsonValue value;
  std::string scratch;
  if (read_value(pull, value, scratch) && pull.finish()) return value;
  return std::unexpected(pull.error());
}

}  // namespace qm::json
