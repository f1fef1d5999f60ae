// The one byte prefilter that lets a scan parse only the lines that can hold a value:
// its single-value form searches a buffer for each of a few needles (LinePrefilter, with
// find_needle and holds_any for one line), its multi-value form matches many quoted
// values in one pass (QuotedValueSet); for_each_candidate_line and CandidateLines pick
// between them. Pure functions and objects that own their state; each object is used by
// one thread at a time.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/lines.h"
#include "util/seeded_hash.h"

namespace qm::scan {

// What makes a line a candidate of a prefilter besides holding a needle.
enum class Spelling {
  // The value may be spelled with escapes: a line holding a backslash is always a
  // candidate, and a value that needs escaping is found that way only.
  MayEscape,
  // Only a needle's own bytes make a candidate, backslash or not.
  Verbatim,
};

// The offset of the first occurrence of `needle` in `data` at or after `from`, or the
// size of `data` when there is none; an empty needle is found at `from`.
std::size_t find_needle(std::string_view data, std::string_view needle, std::size_t from = 0);

// True when `line` holds one of `needles` as a run of bytes (an empty needle always).
bool holds_any(std::string_view line, const std::vector<std::string>& needles);

// `"value"`, the form in which a string value stands in a line that has no escapes;
// nullopt when the value itself needs escaping in JSON (a quote, a backslash or a byte
// below 0x20), since then no plain byte search can find it.
std::optional<std::string> quoted_needle(std::string_view value);

// Finds, before any parsing, the lines of one buffer that can hold at least one of the
// needles. A line without a backslash holds every string's bytes verbatim, so it can
// only match when it contains a needle; with Spelling::MayEscape a line with a backslash
// may spell a value with escapes and is always a candidate, so no line that would match
// is ever ruled out; with Spelling::Verbatim only the lines holding a needle are. With
// no needles every line is a candidate. A needle must not hold a line feed, nor start or
// end with a carriage return, so that a hit lies inside one line. The buffer is searched
// as a whole, once per hit, so the many lines between hits cost a comparison each.
class LinePrefilter {
 public:
  LinePrefilter(std::string_view data, std::vector<std::string> needles,
                Spelling spelling = Spelling::MayEscape);

  // `line` must be a view into the buffer, and lines must be asked about in order.
  bool candidate(std::string_view line);

  // Calls fn(line) for exactly the lines for_each_jsonl_line gives that candidate()
  // accepts, in order, looking only at the bytes around each hit: the lines between
  // hits are never split. Instead of candidate(), not beside it.
  template <class Fn>
  void for_each_candidate(Fn&& fn);

 private:
  std::size_t find_backslash(std::size_t from) const;
  // The offset of the first needle or backslash hit, or the buffer's size.
  std::size_t next_hit() const;
  // Moves every hit that starts before `end` to its next one at or after it.
  void pass(std::size_t end);

  std::string_view data_;
  std::vector<std::string> needles_;
  std::vector<std::size_t> hits_;  // per needle: offset of its next hit, or the size
  // Offset of the next backslash, or the buffer's size; always the size when backslashes
  // make no candidate.
  std::size_t backslash_ = 0;
  bool backslashes_count_ = true;
};

template <class Fn>
void LinePrefilter::for_each_candidate(Fn&& fn) {
  // An empty needle is found everywhere: every line is a candidate.
  if (needles_.empty() || std::ranges::any_of(needles_, &std::string::empty)) {
    for_each_jsonl_line(data_, fn);
    return;
  }
  const std::size_t size = data_.size();
  std::size_t cursor = 0;  // everything before it has been passed over or given
  for (std::size_t hit = next_hit(); hit < size; hit = next_hit()) {
    // No needle starts with a line feed or a carriage return, nor is a backslash one, so
    // the hit lies in a line that is not empty, which starts at or after the cursor.
    const HitLine around = line_around_hit(data_, cursor, hit);
    fn(around.line);
    cursor = around.next;
    pass(cursor);
  }
}

// Above this many needles the search of LinePrefilter (one pass over the buffer per
// needle, then a test per line) costs more than the single pass of QuotedValueSet.
inline constexpr std::size_t kMaxSearchedNeedles = 3;

// Fills quotes[j] and backslashes[j] for `blocks` 64-byte blocks of `bytes` from
// `offset`: bit i set where byte offset + 64 j + i is a quote (a backslash). Bytes past
// the end count as neither and are not read.
void fill_marks(std::string_view bytes, std::size_t offset, std::size_t blocks,
                std::uint64_t* quotes, std::uint64_t* backslashes);

// The values a scan keeps lines for, found as quoted strings before any line is parsed.
// A line without a backslash holds every string's bytes verbatim between two quotes, and
// a value that needs escaping cannot stand there at all, so such a line can only hold a
// value as the value's bytes between two quotes. With Spelling::MayEscape a line with a
// backslash may spell a value with escapes and is always a candidate, so no line that
// holds one of the values is ever ruled out, and the lines kept are exactly those that
// a byte search for each quoted value would keep. With Spelling::Verbatim the lines kept
// are exactly those that hold a value's own bytes, escapes and all, between two quotes
// (a value holding a line feed stands in no line).
//
// The buffer is walked in 64-byte blocks whose quote and backslash masks are computed
// once, a chunk of blocks at a time. For each length that values have, a block's quotes
// are matched with the quotes one length further on (the masks of the blocks ahead,
// shifted); only where both stand are the bytes between them tested, first against a bit
// table on their first eight bytes (small enough to stay in the first-level cache), then
// in the set. Values of many different lengths, or very long ones, defeat this; then
// every line is a candidate with Spelling::MayEscape, and with Spelling::Verbatim each
// line is tested on its own (candidate()).
class QuotedValueSet {
 public:
  explicit QuotedValueSet(const std::vector<std::string>& values,
                          Spelling spelling = Spelling::MayEscape);

  // Calls `keep(line)` for each candidate line of `bytes`, in order, lines split by the
  // JSON Lines rule.
  template <class Keep>
  void for_each_candidate(std::string_view bytes, Keep&& keep) const {
    if (unpaired_) {
      for_each_jsonl_line(bytes, [&](std::string_view line) {
        if (candidate(line)) keep(line);
      });
      return;
    }
    const std::size_t size = bytes.size();
    std::size_t from = 0;  // the start of the first line not yet decided
    std::uint64_t quotes[kChunkBlocks + kLookahead];
    std::uint64_t backslashes[kChunkBlocks + kLookahead];
    for (std::size_t chunk = 0; chunk < size; chunk += 64 * kChunkBlocks) {
      if (from >= chunk + 64 * kChunkBlocks) continue;  // inside one long line
      fill_marks(bytes, chunk, kChunkBlocks + kLookahead, quotes, backslashes);
      for (std::size_t j = 0; j < kChunkBlocks; ++j) {
        const std::size_t block = chunk + 64 * j;
        if (block >= size) return;
        if (from >= block + 64) continue;
        std::uint64_t hits = (backslashes[j] & backslash_mask_) | pairs(quotes, j);
        // Positions before `from` belong to lines already decided.
        if (from > block) hits &= ~std::uint64_t{0} << (from - block);
        while (hits != 0) {
          const int at = std::countr_zero(hits);
          hits &= hits - 1;
          const std::size_t hit = block + static_cast<std::size_t>(at);
          if (((backslashes[j] & backslash_mask_) >> at & 1) == 0 &&
              !opens_value(quotes, j, at, bytes.data() + hit)) {
            continue;
          }
          from = emit_line(bytes, from, hit, keep);
          if (from >= block + 64) break;
          hits &= ~std::uint64_t{0} << (from - block);
        }
      }
    }
  }

  // The same decision for one line alone, for callers that must see every line: true
  // when the line would be kept by for_each_candidate. Values of any number of lengths
  // and of any length are matched exactly here, one quote of the line at a time.
  bool candidate(std::string_view line) const;

 private:
  static constexpr std::size_t kMaxLengths = 8;
  static constexpr std::size_t kChunkBlocks = 64;
  // Blocks of quotes known beyond a chunk, so that a closing quote up to this far ahead
  // can be matched: values up to kMaxLength bytes.
  static constexpr std::size_t kLookahead = 9;
  static constexpr std::size_t kMaxLength = 64 * (kLookahead - 1) - 2;

  // The quotes of block j (bits at positions i) whose partner one length further on, for
  // some value length, is a quote too.
  std::uint64_t pairs(const std::uint64_t* quotes, std::size_t j) const {
    std::uint64_t found = 0;
    for (std::size_t length : lengths_) found |= quotes[j] & closing(quotes, j, length);
    return found;
  }

  // Bit i set where the byte `length` + 1 after position i of block j is a quote.
  static std::uint64_t closing(const std::uint64_t* quotes, std::size_t j, std::size_t length) {
    const std::size_t ahead = (length + 1) / 64;
    const std::size_t shift = (length + 1) % 64;
    const std::uint64_t low = quotes[j + ahead] >> shift;
    return shift == 0 ? low : low | (quotes[j + ahead + 1] << (64 - shift));
  }

  // True when the quote at bit `at` of block j opens a value: some value of a length
  // whose closing quote stands there equals the bytes in between.
  bool opens_value(const std::uint64_t* quotes, std::size_t j, int at, const char* hit) const {
    for (std::size_t length : lengths_) {
      if (((closing(quotes, j, length) >> at) & 1) != 0 && holds(hit + 1, length)) return true;
    }
    return false;
  }

  // Hands over the line that holds byte `hit` (at or after `from`, a line start) and
  // returns the offset of the line after it.
  template <class Keep>
  static std::size_t emit_line(std::string_view bytes, std::size_t from, std::size_t hit,
                               Keep& keep) {
    const HitLine around = line_around_hit(bytes, from, hit);
    keep(around.line);
    return around.next;
  }

  // A slot of the bit table for a run of `length` bytes, from its first eight bytes and
  // its length.
  std::uint64_t slot_of(const char* p, std::size_t length) const {
    std::uint64_t word = 0;
    if (length >= 8) {
      std::memcpy(&word, p, 8);  // a fixed size, so one load rather than a call
    } else {
      for (std::size_t i = 0; i < length; ++i) {
        word |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
      }
    }
    word ^= static_cast<std::uint64_t>(length) * 0x9E3779B97F4A7C15ull;
    return (word * 0xD6E8FEB86659FD93ull) >> shift_;
  }

  bool holds(const char* p, std::size_t length) const {
    const std::uint64_t slot = slot_of(p, length);
    if ((filter_[slot / 64] & (std::uint64_t{1} << (slot % 64))) == 0) return false;
    return values_.contains(std::string_view(p, length));
  }

  SeededTextSet values_;               // the values come from files
  std::vector<std::size_t> lengths_;   // the distinct lengths of the values, ascending
  std::vector<std::uint64_t> filter_;  // bit table over slot_of of every value
  int shift_ = 48;
  // Too many lengths, or too long, to match quotes pairwise a block at a time.
  bool unpaired_ = false;
  // All ones when a backslash makes a candidate, else zero.
  std::uint64_t backslash_mask_ = ~std::uint64_t{0};
};

// The needles that stand for `values` in a byte search: each value between two quotes;
// with Spelling::MayEscape a value that needs escaping has none (it is found through the
// backslash of its line only), with Spelling::Verbatim it stands as it is, unless it
// holds a line feed and so can stand in no line.
std::vector<std::string> value_needles(const std::vector<std::string>& values, Spelling spelling);

// Calls `keep(line)` for the lines of `bytes` that can hold one of a few `values` as a
// string, in line order (the JSON Lines split), searching for each of their needles
// through the buffer (LinePrefilter).
template <class Keep>
void for_each_line_holding(std::string_view bytes, const std::vector<std::string>& values,
                           Keep&& keep, Spelling spelling = Spelling::MayEscape) {
  if (values.empty()) return;  // no line meets an empty set
  std::vector<std::string> needles = value_needles(values, spelling);
  if (needles.empty()) {
    if (spelling == Spelling::Verbatim) return;
    // Every value needs escaping: only lines with a backslash can hold one.
    for_each_jsonl_line(bytes, [&](std::string_view line) {
      if (std::memchr(line.data(), '\\', line.size()) != nullptr) keep(line);
    });
    return;
  }
  LinePrefilter prefilter(bytes, std::move(needles), spelling);
  prefilter.for_each_candidate(keep);
}

// Calls `keep(line)` for the lines of `bytes` that can hold one of `values` as a string,
// in line order (the JSON Lines split): a few values are searched for through the buffer
// one by one (for_each_line_holding), more are matched in one pass by `set`, which must
// have been built from `values` with the same spelling; both keep exactly the same lines.
template <class Keep>
void for_each_candidate_line(std::string_view bytes, const std::vector<std::string>& values,
                             const QuotedValueSet& set, Keep&& keep,
                             Spelling spelling = Spelling::MayEscape) {
  if (values.empty()) return;  // no line meets an empty set
  if (values.size() <= kMaxSearchedNeedles) {
    for_each_line_holding(bytes, values, keep, spelling);
    return;
  }
  set.for_each_candidate(bytes, keep);
}

// The decisions of for_each_candidate_line one line at a time, for a caller that must
// see every line of `bytes` (a rewrite copies the others): each line must be a view into
// `bytes`, asked about in order, none overlapping another. `values` and `set` as for
// for_each_candidate_line; `set` must outlive this object.
class CandidateLines {
 public:
  CandidateLines(std::string_view bytes, const std::vector<std::string>& values,
                 const QuotedValueSet& set, Spelling spelling = Spelling::MayEscape);

  bool candidate(std::string_view line);

 private:
  enum class Form { None, Backslash, Searched, Set };
  Form form_ = Form::None;
  const QuotedValueSet& set_;
  std::optional<LinePrefilter> searched_;
};

}  // namespace qm::scan
