// The two line splitters of the system, as views into a buffer (usually a map); nothing
// is copied. Callers never re-implement "drop one trailing CR" or "skip empty pieces".
#pragma once

#include <cstring>
#include <string_view>

namespace qm {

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
    std::size_t len = stop - p;
    if (len > 0 && p[len - 1] == '\r') --len;
    if (len > 0) fn(std::string_view(p, len));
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

}  // namespace qm
