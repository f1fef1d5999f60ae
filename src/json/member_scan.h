// Reads one stored line the way jsonl_read would (the same reader core and rules), but
// keeps only the few top-level members that the maintenance passes decide on: a record's
// key texts and its true flags. No value tree is built, so the passes over whole layers
// can afford to look at every line. One MemberScan per thread; it reuses its buffers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qm::member_scan {

// What the line's top-level object holds under one of the names asked for.
enum class Found : std::uint8_t { Absent, Text, True, Other };

class MemberScan {
 public:
  static constexpr int kMaxNames = 4;

  // The member names looked for, at most kMaxNames; found(i) refers to names[i].
  explicit MemberScan(std::initializer_list<std::string_view> names);

  // Reads `line` as exactly one JSON value. False when it does not parse (the line is
  // then passed over by every reader). A value that is not an object has every member
  // Absent. Of equal keys the last one counts, as in the value the reader would build.
  // `check_utf8` false is only for text already read once by the reader's rules (the
  // canonical text of a line), whose strings are known to be valid.
  bool read(std::string_view line, bool check_utf8 = true);

  Found found(int i) const { return found_[i]; }
  // The member's text; requires found(i) == Found::Text. Valid until the next read().
  std::string_view text(int i) const { return texts_[i]; }
  // True when the member is a non-empty text.
  bool has_text(int i) const { return found_[i] == Found::Text && !texts_[i].empty(); }

 private:
  int slot_of(std::string_view key) const;

  std::string_view names_[kMaxNames];
  int count_ = 0;
  Found found_[kMaxNames] = {};
  std::string texts_[kMaxNames];
  std::string scratch_;
};

}  // namespace qm::member_scan
