// What the JSON tests compare a text by: the canonical text of what the reader made of
// it, or the reader's message, through the tree or through the tree-less path; and two
// small builders of test texts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "json/canonical.h"
#include "json/reader.h"
#include "json/writer.h"
#include "util/hex.h"

namespace qm::json::test_text {

inline std::string canonical(std::string_view text) {
  auto value = parse(text);
  if (!value) return "ERR " + value.error().display();
  return to_text(*value);
}

inline std::string error_of(std::string_view text, bool check_utf8 = true) {
  auto value = parse(text, check_utf8);
  if (value) return "parsed: " + to_text(*value);
  return value.error().display();
}

// The same outcome through the tree-less path.
inline std::string canonicalized(std::string_view text, bool check_utf8 = true) {
  std::string out;
  auto r = canonicalize(text, out, check_utf8);
  if (r) return "parsed: " + out;
  return r.error().display();
}

inline std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto piece : pieces) out += piece;
  return out;
}

inline std::string hex_of(std::string_view s) {
  return to_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

inline std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace qm::json::test_text
