// The line diff engine: a shortest edit script between two lists of lines by Myers'
// algorithm in its linear-space form (middle snakes, no time limit, nothing that gives up
// minimality), then compacted and merged into difflib-style operations. Lines are
// interned first, so the search compares machine words. Pure: no state, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::myers {

enum class OpKind : std::uint8_t { equal, remove, insert, replace };

// One merged operation over old[old_index, old_index + old_length) and
// new[new_index, new_index + new_length). An equal has both lengths equal, a remove has
// new_length 0, an insert old_length 0, a replace both lengths non-zero.
struct Op {
  OpKind kind;
  std::size_t old_index;
  std::size_t old_length;
  std::size_t new_index;
  std::size_t new_length;

  friend bool operator==(const Op&, const Op&) = default;
};

// A line that the caller holds: `size` bytes at `data`, written in encoding number `form`
// (0 to 3). Two lines are equal when form, size and bytes are. A caller whose texts come
// in more than one encoding must write each text in only one of them (as the
// interpreter's strs are: one, two or four bytes a character, the narrowest that holds
// the text), so that equal texts are equal lines. The same bytes seen twice compare
// without reading them.
class LineRef {
 public:
  LineRef() = default;
  LineRef(const void* data, std::size_t size, unsigned form = 0)
      : data_(static_cast<const char*>(data)), key_(static_cast<std::uint64_t>(size) << 2 | form) {}

  const char* data() const { return data_; }
  std::size_t size() const { return static_cast<std::size_t>(key_ >> 2); }
  // Size and form in one word: lines of different keys differ.
  std::uint64_t key() const { return key_; }

  friend bool operator==(LineRef a, LineRef b) {
    return a.key_ == b.key_ && (a.data_ == b.data_ || std::memcmp(a.data_, b.data_, a.size()) == 0);
  }

 private:
  const char* data_ = "";
  std::uint64_t key_ = 0;
};

struct Options {
  // Lines found in only one of the two lists can be in no common subsequence, so they
  // are marked changed before the search and the search runs over the others alone.
  // The edit script stays a shortest one; off, the search sees every line (for
  // measuring the search itself).
  bool set_aside_unmatched = true;
};

// The operations from `old_lines` to `new_lines`, covering both lists in order without
// gaps, equal and non-equal operations alternating, none empty. Two lines are equal when
// their bytes are. Deleted plus inserted lines number len(old) + len(new) - 2 * LCS.
// Every run of deletions (then of insertions) is slid as late as equal neighbours allow
// and joined with every run it can reach; the deletions and insertions between two equal
// runs become one operation. Working memory is linear in the two lengths; time grows with
// the lengths times the number of differing lines. Never fails.
std::vector<Op> diff(std::span<const LineRef> old_lines, std::span<const LineRef> new_lines,
                     Options options = {});

}  // namespace qm::myers
