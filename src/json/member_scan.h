// Reads one stored line the way jsonl_read would (the same reader core and rules), but
// keeps only the few top-level members that a pass over whole layers decides on: their
// texts, the texts of their lists, their kinds. No value tree is built, so the passes
// over whole layers (the index build, the maintenance passes) can afford to look at
// every line. One reader per thread; it reuses its buffers.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/pull.h"

namespace qm::member_scan {

// One member of a line's top-level object as the value the reader would build holds it:
// of a repeated key only the last occurrence counts.
struct Member {
  bool present = false;
  json::Next kind = json::Next::Null;   // meaningful when present
  std::string_view text;                // a string's bytes, when kind is String
  std::vector<std::string_view> texts;  // an array's string elements, in order
  // The value's bytes as they stand in the line, from its first byte to its last (a
  // string with its quotes and escapes): for a caller that reads the value itself.
  std::string_view bytes;
};

class MemberReader {
 public:
  // Reads `line` as exactly one JSON value; false when it does not parse (the line is
  // then passed over by every reader). `out[i]` receives the member named `names[i]`; a
  // value that is not an object has every member absent. `check_utf8` false is only for
  // text already read once by the reader's rules (the canonical text of a line), whose
  // strings are known to be valid. Views point into the line, or into this reader for a
  // string with escapes, and die with the line or at the next read, whichever is first.
  bool read(std::string_view line, std::span<const std::string_view> names, std::span<Member> out,
            bool check_utf8 = true);

 private:
  bool read_member(json::Pull& pull, Member& m);
  bool read_member_value(json::Pull& pull, Member& m);
  bool read_text(json::Pull& pull, std::string_view& out);

  std::string key_scratch_;
  std::string value_scratch_;
  std::deque<std::string> owned_;  // a deque keeps its elements in place as it grows
};

// What the line's top-level object holds under one of the names asked for.
enum class Found : std::uint8_t { Absent, Text, True, Other };

// The reader with its names fixed, for passes that ask only what kind of value a member
// holds and for its text.
class MemberScan {
 public:
  static constexpr int kMaxNames = 4;

  // The member names looked for, at most kMaxNames; found(i) refers to names[i].
  explicit MemberScan(std::initializer_list<std::string_view> names);

  // MemberReader::read over the names given.
  bool read(std::string_view line, bool check_utf8 = true) {
    return reader_.read(line, std::span(names_, count_), std::span(members_, count_), check_utf8);
  }

  Found found(int i) const {
    const Member& m = members_[i];
    if (!m.present) return Found::Absent;
    if (m.kind == json::Next::String) return Found::Text;
    return m.kind == json::Next::True ? Found::True : Found::Other;
  }
  // The member's text; requires found(i) == Found::Text. Valid as MemberReader's views.
  std::string_view text(int i) const { return members_[i].text; }
  // The member value's bytes in the line (Member::bytes); requires found(i) !=
  // Found::Absent. Valid while the line is.
  std::string_view bytes(int i) const { return members_[i].bytes; }
  // True when the member is a non-empty text.
  bool has_text(int i) const { return found(i) == Found::Text && !members_[i].text.empty(); }

 private:
  std::string_view names_[kMaxNames];
  std::size_t count_ = 0;
  Member members_[kMaxNames];
  MemberReader reader_;
};

}  // namespace qm::member_scan
