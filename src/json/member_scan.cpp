#include "json/member_scan.h"

#include <cassert>

#include "json/pull.h"

namespace qm::member_scan {

MemberScan::MemberScan(std::initializer_list<std::string_view> names) {
  assert(names.size() <= static_cast<std::size_t>(kMaxNames));
  for (std::string_view name : names) names_[count_++] = name;
}

int MemberScan::slot_of(std::string_view key) const {
  for (int i = 0; i < count_; ++i) {
    if (names_[i] == key) return i;
  }
  return -1;
}

bool MemberScan::read(std::string_view line, bool check_utf8) {
  for (int i = 0; i < count_; ++i) found_[i] = Found::Absent;
  json::Pull pull(line, check_utf8);
  json::Next next;
  if (!pull.peek_value(next)) return false;
  if (next != json::Next::Object) return pull.skip_value() && pull.finish();

  bool more = false;
  std::string_view key;
  if (!pull.begin_object() || !pull.object_next(true, more, key, scratch_)) return false;
  while (more) {
    // `key` may live in scratch_, so it is matched before anything else is read.
    const int slot = slot_of(key);
    if (slot < 0) {
      if (!pull.skip_value()) return false;
    } else {
      json::Next kind;
      if (!pull.peek_value(kind)) return false;
      if (kind == json::Next::String) {
        std::string_view text;
        if (!pull.read_string(text, scratch_)) return false;
        texts_[slot].assign(text);
        found_[slot] = Found::Text;
      } else if (kind == json::Next::True) {
        if (!pull.read_literal(kind)) return false;
        found_[slot] = Found::True;
      } else {
        if (!pull.skip_value()) return false;
        found_[slot] = Found::Other;
      }
    }
    if (!pull.object_next(false, more, key, scratch_)) return false;
  }
  return pull.finish();
}

}  // namespace qm::member_scan
