// JsonValue, the generic JSON value: null, bool, unsigned 64-bit integer, signed 64-bit
// integer (negative values only), finite double, UTF-8 string, array, object. An object
// holds each key once, members kept in ascending byte order of the keys, so equal values
// give equal canonical text. A value owns everything inside it; it is plain data, safe
// to move between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm::json {

class JsonValue;

using Array = std::vector<JsonValue>;
using Member = std::pair<std::string, JsonValue>;
// Sorted by key bytes (std::string's operator< compares bytes as unsigned char), unique.
using Object = std::vector<Member>;

enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Double, String, Array, Object };

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

class JsonValue {
 public:
  JsonValue() : v_(Null{}) {}
  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b) { return JsonValue(Storage(std::in_place_index<1>, b)); }
  static JsonValue uint(std::uint64_t u) { return JsonValue(Storage(std::in_place_index<2>, u)); }
  // Requires i < 0: non-negative integers are held as uint.
  static JsonValue negative(std::int64_t i) {
    return JsonValue(Storage(std::in_place_index<3>, i));
  }
  // Requires a finite value.
  static JsonValue number(double d) { return JsonValue(Storage(std::in_place_index<4>, d)); }
  static JsonValue string(std::string s) {
    return JsonValue(Storage(std::in_place_index<5>, std::move(s)));
  }
  static JsonValue array(Array a = {}) {
    return JsonValue(Storage(std::in_place_index<6>, std::move(a)));
  }
  // `members` need not be sorted; a later duplicate key replaces an earlier one.
  static JsonValue object(Object members = {});
  // Requires `members` strictly ascending by key (so unique), as the reader builds them.
  static JsonValue sorted_object(Object members) {
    return JsonValue(Storage(std::in_place_index<7>, std::move(members)));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // Accessors require the matching kind.
  bool as_bool() const { return std::get<1>(v_); }
  std::uint64_t as_uint() const { return std::get<2>(v_); }
  std::int64_t as_int() const { return std::get<3>(v_); }
  double as_double() const { return std::get<4>(v_); }
  const std::string& as_string() const { return std::get<5>(v_); }
  const Array& as_array() const { return std::get<6>(v_); }
  const Object& as_object() const { return std::get<7>(v_); }
  Object& as_object() { return std::get<7>(v_); }

  // Object only: the member's value, or nullptr when the key is absent.
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  // Object only: inserts at the sorted position or replaces the existing member's value.
  void set(std::string key, JsonValue value);

  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

 private:
  using Storage =
      std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;
  explicit JsonValue(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

}  // namespace qm::json
