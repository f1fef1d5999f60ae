// The two line splitters of the system, as views into a buffer (usually a map); nothing
// is copied. Callers never re-implement "drop one trailing CR" or "skip empty pieces".
#pragma once

#include <cstring>
#include <string_view>

namespace qm {

// The JSON Lines rule for a piece already cut at its line feed: one carriage return at
// its end is dropped (a CR anywhere else, or a second one, stays).
inline std::string_view drop_trailing_cr(std::string_view piece) {
  if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
  return piece;
}

// The JSON Lines rule: split at LF; an empty piece is skipped; one CR at the end of a
// piece is dropped, and a piece that is then empty is skipped; a last piece without LF
// is a line like any other. `fn(std::string_view line)` is called for each line.
template <class Fn>
void for_each_jsonl_line(std::string_view data, Fn&& fn) {
  const char* p = data.data();
  const char* end = p + data.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    const char* stop = nl ? nl : end;
    const std::string_view line = drop_trailing_cr(std::string_view(p, stop - p));
    if (!line.empty()) fn(line);
    p = nl ? nl + 1 : end;
  }
}

// The binary-index rule: split at LF, keep a trailing CR, skip runs of LF (so empty
// pieces); a last piece without LF is a line.
template <class Fn>
void for_each_raw_line(std::string_view data, Fn&& fn) {
  const char* p = data.data();
  const char* end = p + data.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    const char* stop = nl ? nl : end;
    if (stop > p) fn(std::string_view(p, stop - p));
    p = nl ? nl + 1 : end;
  }
}

// The line that holds a search hit, for scans that find a byte pattern in a whole buffer
// and only then look for the line around it. `from` is a line start at or before `hit`;
// the byte at `hit` is neither LF nor CR, so the line is not empty even without the one
// trailing CR the JSON Lines rule drops. `next` is the offset after the line's LF, or the
// buffer's size for a last line without one.
struct HitLine {
  std::string_view line;
  std::size_t next;
};
inline HitLine line_around_hit(std::string_view data, std::size_t from, std::size_t hit) {
  const char* const base = data.data();
  const void* before = ::memrchr(base + from, '\n', hit - from);
  const std::size_t start =
      before ? static_cast<std::size_t>(static_cast<const char*>(before) - base) + 1 : from;
  const void* after = std::memchr(base + hit, '\n', data.size() - hit);
  const std::size_t stop =
      after ? static_cast<std::size_t>(static_cast<const char*>(after) - base) : data.size();
  return {drop_trailing_cr(std::string_view(base + start, stop - start)),
          after ? stop + 1 : data.size()};
}

}  // namespace qm
