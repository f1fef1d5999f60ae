/*
 * Pulls one line through json::Pull a single time, keeping for each asked-for top-level key its
 * kind, its raw bytes and, for strings and arrays, the decoded texts, while every other value is
 * skipped. read resets the outputs, walks the object's keys and hands each matching one to
 * read_member, which records the value's span and leaves the contents to read_member_value and
 * read_text. Views stay valid until the next read because escaped texts are copied into owned_,
 * which read clears first.
 */
#include "json/member_scan.h"

#include <cassert>

namespace qm::member_scan {

bool MemberReader::read(std::string_view line, std::span<const std::string_view> names,
                        std::span<Member> out, bool check_utf8) {
  for (Member& m : out) {
    m.present = false;
    m.texts.clear();
  }
  // Nearly no line holds an escaped string: the deque is seldom touched.
  if (!owned_.empty()) owned_.clear();
  json::Pull pull(line, check_utf8);
  json::Next next;
  if (!pull.peek_value(next)) return false;
  // A value that is no object leaves every member absent, but it must still parse to the end for
  // the line to count.
  if (next != json::Next::Object) return pull.skip_value() && pull.finish();

  bool more = false;
  std::string_view key;
  if (!pull.begin_object() || !pull.object_next(true, more, key, key_scratch_)) return false;
  while (more) {
    std::size_t i = 0;
    while (i < names.size() && names[i] != key) ++i;
    // A key matching no name is skipped; a key seen again is read anew into the same Member, so
    // its last occurrence wins.
    if (i == names.size()) {
      if (!pull.skip_value()) return false;
    } else if (!read_member(pull, out[i])) {
      return false;
    }
    if (!pull.object_next(false, more, key, key_scratch_)) return false;
  }
  return pull.finish();
}

bool MemberReader::read_member(json::Pull& pull, Member& m) {
  m.present = true;
  m.texts.clear();
  if (!pull.peek_value(m.kind)) return false;
  const char* const from = pull.position();
  if (!read_member_value(pull, m)) return false;
  m.bytes = std::string_view(from, static_cast<std::size_t>(pull.position() - from));
  return true;
}

bool MemberReader::read_member_value(json::Pull& pull, Member& m) {
  if (m.kind == json::Next::String) return read_text(pull, m.text);
  if (m.kind != json::Next::Array) return pull.skip_value();
  bool more = false;
  if (!pull.begin_array() || !pull.array_next(true, more)) return false;
  while (more) {
    json::Next next;
    if (!pull.peek_value(next)) return false;
    if (next == json::Next::String) {
      std::string_view text;
      if (!read_text(pull, text)) return false;
      m.texts.push_back(text);
    } else if (!pull.skip_value()) {
      return false;
    }
    if (!pull.array_next(false, more)) return false;
  }
  return true;
}

// A string with escapes is decoded into the scratch buffer, which the next string
// reuses: such strings are copied to storage that lives until the next line.
bool MemberReader::read_text(json::Pull& pull, std::string_view& out) {
  if (!pull.read_string(out, value_scratch_)) return false;
  // An empty decoded text views no scratch bytes, so it needs no copy.
  if (!value_scratch_.empty() && out.data() == value_scratch_.data()) {
    out = owned_.emplace_back(out);
  }
  return true;
}

MemberScan::MemberScan(std::initializer_list<std::string_view> names) {
  assert(names.size() <= static_cast<std::size_t>(kMaxNames));
  for (std::string_view name : names) names_[count_++] = name;
}

}  // namespace qm::member_scan
