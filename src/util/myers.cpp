#include "util/myers.h"
#include "util/myers_internal.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "util/seeded_hash.h"

namespace qm::myers {
namespace {

// --- interning ---------------------------------------------------------------------------

__extension__ typedef unsigned __int128 Wide;

std::uint64_t mum(std::uint64_t a, std::uint64_t b) {
  Wide product = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

constexpr std::uint64_t kMix0 = 0xa0761d6478bd642fULL;
constexpr std::uint64_t kMix1 = 0xe7037ed1a0b428dbULL;
constexpr std::uint64_t kMix2 = 0x8ebc6af09c88c6e3ULL;

// Two independent 16-byte lanes per round, then 16 bytes per multiply; the length and
// the form enter first so that zero bytes at the end count.
std::uint64_t hash_line(LineRef line, std::uint64_t seed) {
  const char* p = line.data();
  std::size_t n = line.size();
  std::uint64_t h = seed ^ mum(line.key() ^ kMix0, kMix1);
  if (n > 32) {
    std::uint64_t other = h ^ kMix2;
    do {
      h = mum(load64(p) ^ kMix1, load64(p + 8) ^ h);
      other = mum(load64(p + 16) ^ kMix2, load64(p + 24) ^ other);
      p += 32;
      n -= 32;
    } while (n > 32);
    h ^= other;
  }
  while (n > 16) {
    h = mum(load64(p) ^ kMix1, load64(p + 8) ^ h);
    p += 16;
    n -= 16;
  }
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  if (n > 8) {
    lo = load64(p);
    std::memcpy(&hi, p + 8, n - 8);
  } else if (n > 0) {
    std::memcpy(&lo, p, n);
  }
  h = mum(lo ^ kMix2, hi ^ h);
  return mum(h ^ kMix0, line.key() ^ kMix2);
}

// Numbers lines by first appearance: equal lines (same form, length and bytes) get one
// number.
// Open addressing at most half full; a slot keeps 32 bits of the hash so that most
// mismatches are rejected without touching the line.
template <class Id>
class Interner {
 public:
  explicit Interner(std::size_t max_lines)
      : mask_(std::bit_ceil(std::max<std::size_t>(16, 2 * max_lines)) - 1),
        slots_(mask_ + 1),
        seed_(process_seed()) {
    lines_.reserve(max_lines);
  }

  Id intern(LineRef line) { return intern_hashed(line, hash_line(line, seed_)); }

  // Numbers `count` lines, line k being get(k), into out[k]. Slots are fetched a few
  // lines ahead, so that the cache misses of a table larger than the caches overlap.
  template <class Get>
  void intern_all(std::size_t count, Get get, Id* out) {
    constexpr std::size_t kAhead = 8;
    std::uint64_t hashes[kAhead];
    for (std::size_t k = 0; k < count && k < kAhead; ++k) hashes[k] = prefetch(get(k));
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint64_t h = hashes[k % kAhead];
      if (k + kAhead < count) hashes[k % kAhead] = prefetch(get(k + kAhead));
      out[k] = intern_hashed(get(k), h);
    }
  }

  std::size_t count() const { return lines_.size(); }

 private:
  struct Slot {
    std::uint32_t tag = 0;
    Id id_plus_one = 0;
  };

  std::uint64_t prefetch(LineRef line) const {
    std::uint64_t h = hash_line(line, seed_);
    __builtin_prefetch(&slots_[h & mask_]);
    return h;
  }

  Id intern_hashed(LineRef line, std::uint64_t h) {
    auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.id_plus_one == 0) {
        slot.tag = tag;
        lines_.push_back(line);
        slot.id_plus_one = static_cast<Id>(lines_.size());
        return slot.id_plus_one - 1;
      }
      // Lengths (and forms) are compared before the bytes.
      if (slot.tag == tag && lines_[slot.id_plus_one - 1] == line) return slot.id_plus_one - 1;
    }
  }

  std::size_t mask_;
  std::vector<Slot> slots_;
  std::vector<LineRef> lines_;
  std::uint64_t seed_;
};

// --- the search ----------------------------------------------------------------------------

// Myers' linear-space search over a[0, n) and b[0, m): marks the lines of a shortest edit
// script in `a_changed` / `b_changed`. Sub-problems wait on an explicit stack, and each
// middle snake halves the edit distance of what it splits, so the stack holds at most
// about log2(n + m) ranges.
template <class Id, class Pos>
class Search {
 public:
  Search(const Id* a, Pos n, const Id* b, Pos m, std::uint8_t* a_changed, std::uint8_t* b_changed)
      : a_(a),
        b_(b),
        a_changed_(a_changed),
        b_changed_(b_changed),
        // Diagonals k = x - y of every sub-problem lie in [-m, n], and the search reads
        // one beyond either end.
        forward_(static_cast<std::size_t>(n) + m + 3),
        backward_(static_cast<std::size_t>(n) + m + 3),
        fd_(forward_.data() + m + 1),
        bd_(backward_.data() + m + 1) {
    pending_.push_back({0, n, 0, m});
  }

  void run() {
    while (!pending_.empty()) {
      Range r = pending_.back();
      pending_.pop_back();
      while (r.xoff < r.xlim && r.yoff < r.ylim && a_[r.xoff] == b_[r.yoff]) {
        ++r.xoff;
        ++r.yoff;
      }
      while (r.xoff < r.xlim && r.yoff < r.ylim && a_[r.xlim - 1] == b_[r.ylim - 1]) {
        --r.xlim;
        --r.ylim;
      }
      if (r.xoff == r.xlim) {
        std::fill(b_changed_ + r.yoff, b_changed_ + r.ylim, 1);
      } else if (r.yoff == r.ylim) {
        std::fill(a_changed_ + r.xoff, a_changed_ + r.xlim, 1);
      } else {
        auto [xmid, ymid] = middle_snake(r);
        assert(r.xoff <= xmid && xmid <= r.xlim && r.yoff <= ymid && ymid <= r.ylim);
        pending_.push_back({xmid, r.xlim, ymid, r.ylim});
        pending_.push_back({r.xoff, xmid, r.yoff, ymid});
      }
    }
  }

 private:
  struct Range {
    Pos xoff, xlim, yoff, ylim;
  };

  static constexpr Pos kNoForward = -1;
  static constexpr Pos kNoBackward = std::numeric_limits<Pos>::max();

  // A point where a furthest-reaching forward path and a furthest-reaching backward path
  // of together the least cost meet; both ranges are non-empty and their first and last
  // lines differ. A move that would leave the box is not taken, so every stored
  // position lies inside it.
  std::pair<Pos, Pos> middle_snake(const Range& r) {
    const Pos dmin = r.xoff - r.ylim;
    const Pos dmax = r.xlim - r.yoff;
    const Pos fmid = r.xoff - r.yoff;
    const Pos bmid = r.xlim - r.ylim;
    const bool odd = ((fmid - bmid) & 1) != 0;
    Pos fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    fd_[fmid] = r.xoff;
    bd_[bmid] = r.xlim;
    for (;;) {
      if (fmin > dmin) {
        fd_[--fmin - 1] = kNoForward;
      } else {
        ++fmin;
      }
      if (fmax < dmax) {
        fd_[++fmax + 1] = kNoForward;
      } else {
        --fmax;
      }
      for (Pos d = fmax; d >= fmin; d -= 2) {
        const Pos from_left = fd_[d - 1];   // one more old line deleted
        const Pos from_above = fd_[d + 1];  // one more new line inserted
        Pos x = kNoForward;
        if (from_left != kNoForward && from_left < r.xlim) x = from_left + 1;
        if (from_above != kNoForward && from_above - d <= r.ylim) x = std::max(x, from_above);
        if (x != kNoForward) {
          Pos y = x - d;
          while (x < r.xlim && y < r.ylim && a_[x] == b_[y]) {
            ++x;
            ++y;
          }
          if (odd && bmin <= d && d <= bmax && bd_[d] <= x) return {x, y};
        }
        fd_[d] = x;
      }

      if (bmin > dmin) {
        bd_[--bmin - 1] = kNoBackward;
      } else {
        ++bmin;
      }
      if (bmax < dmax) {
        bd_[++bmax + 1] = kNoBackward;
      } else {
        --bmax;
      }
      for (Pos d = bmax; d >= bmin; d -= 2) {
        const Pos from_below = bd_[d - 1];  // one more new line inserted, seen from the end
        const Pos from_right = bd_[d + 1];  // one more old line deleted, seen from the end
        Pos x = kNoBackward;
        if (from_below != kNoBackward && from_below - d >= r.yoff) x = from_below;
        if (from_right != kNoBackward && from_right - 1 >= r.xoff) {
          x = std::min(x, from_right - 1);
        }
        if (x != kNoBackward) {
          Pos y = x - d;
          while (x > r.xoff && y > r.yoff && a_[x - 1] == b_[y - 1]) {
            --x;
            --y;
          }
          if (!odd && fmin <= d && d <= fmax && fd_[d] != kNoForward && x <= fd_[d]) {
            return {x, y};
          }
        }
        bd_[d] = x;
      }
    }
  }

  const Id* a_;
  const Id* b_;
  std::uint8_t* a_changed_;
  std::uint8_t* b_changed_;
  std::vector<Pos> forward_;
  std::vector<Pos> backward_;
  Pos* fd_;  // furthest x reached from the start, by diagonal
  Pos* bd_;  // least x reached from the end, by diagonal
  std::vector<Range> pending_;
};

template <class Id>
void search(const Id* a, std::size_t n, const Id* b, std::size_t m, std::uint8_t* a_changed,
            std::uint8_t* b_changed) {
  // 32-bit positions keep the diagonal arrays small while the lists allow it.
  if (n + m + 3 <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    Search<Id, std::int32_t>(a, static_cast<std::int32_t>(n), b, static_cast<std::int32_t>(m),
                             a_changed, b_changed)
        .run();
  } else {
    Search<Id, std::int64_t>(a, static_cast<std::int64_t>(n), b, static_cast<std::int64_t>(m),
                             a_changed, b_changed)
        .run();
  }
}

// Marks a shortest edit script between the interned lists, numbers below `distinct`.
template <class Id>
void mark_changes(const std::vector<Id>& a, const std::vector<Id>& b, std::size_t distinct,
                  Options options, std::uint8_t* a_changed, std::uint8_t* b_changed) {
  if (options.set_aside_unmatched) {
    // Bit 1: the line is in a; bit 2: in b. A line not in both is changed whatever the
    // script, and leaving it out of the search leaves the common subsequences as they are.
    std::vector<std::uint8_t> seen(distinct, 0);
    for (Id id : a) seen[id] |= 1;
    for (Id id : b) seen[id] |= 2;
    std::vector<Id> kept_a, kept_b;
    std::vector<std::size_t> where_a, where_b;
    kept_a.reserve(a.size());
    where_a.reserve(a.size());
    kept_b.reserve(b.size());
    where_b.reserve(b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (seen[a[i]] == 3) {
        kept_a.push_back(a[i]);
        where_a.push_back(i);
      } else {
        a_changed[i] = 1;
      }
    }
    for (std::size_t j = 0; j < b.size(); ++j) {
      if (seen[b[j]] == 3) {
        kept_b.push_back(b[j]);
        where_b.push_back(j);
      } else {
        b_changed[j] = 1;
      }
    }
    if (kept_a.size() < a.size() || kept_b.size() < b.size()) {
      std::vector<std::uint8_t> kept_a_changed(kept_a.size(), 0);
      std::vector<std::uint8_t> kept_b_changed(kept_b.size(), 0);
      search(kept_a.data(), kept_a.size(), kept_b.data(), kept_b.size(), kept_a_changed.data(),
             kept_b_changed.data());
      for (std::size_t i = 0; i < kept_a.size(); ++i) {
        if (kept_a_changed[i]) a_changed[where_a[i]] = 1;
      }
      for (std::size_t j = 0; j < kept_b.size(); ++j) {
        if (kept_b_changed[j]) b_changed[where_b[j]] = 1;
      }
      return;
    }
  }
  search(a.data(), a.size(), b.data(), b.size(), a_changed, b_changed);
}

// --- compaction and merging ----------------------------------------------------------------

// Slides every run of changed lines of one list as late as its neighbours allow, joining
// the runs it meets: a run moves up while the unchanged line before it equals its last
// line, then down while its first line equals the unchanged line after it, and again
// while a move has joined another run. The number of changed lines stays the same, and
// the unchanged lines keep their order, so they still pair with the other list's.
template <class Same>
void compact(std::vector<std::uint8_t>& changed, Same same) {
  const std::size_t n = changed.size();
  std::size_t i = 0;
  for (;;) {
    while (i < n && !changed[i]) ++i;
    if (i == n) return;
    std::size_t start = i;
    while (i < n && changed[i]) ++i;
    std::size_t length;
    do {
      length = i - start;
      while (start > 0 && same(start - 1, i - 1)) {
        changed[--start] = 1;
        changed[--i] = 0;
        while (start > 0 && changed[start - 1]) --start;
      }
      while (i < n && same(start, i)) {
        changed[start++] = 0;
        changed[i++] = 1;
        while (i < n && changed[i]) ++i;
      }
    } while (length != i - start);
  }
}

// Equal runs of lines unchanged in both lists, and between two of them one remove, insert
// or replace covering every changed line there.
std::vector<Op> merge(const std::vector<std::uint8_t>& a_changed,
                      const std::vector<std::uint8_t>& b_changed) {
  const std::size_t n = a_changed.size();
  const std::size_t m = b_changed.size();
  std::vector<Op> ops;
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    const std::size_t i_start = i, j_start = j;
    while (i < n && j < m && !a_changed[i] && !b_changed[j]) {
      ++i;
      ++j;
    }
    if (i > i_start) ops.push_back({OpKind::equal, i_start, i - i_start, j_start, j - j_start});
    const std::size_t i0 = i, j0 = j;
    while (i < n && a_changed[i]) ++i;
    while (j < m && b_changed[j]) ++j;
    if (i > i0 || j > j0) {
      OpKind kind = i == i0 ? OpKind::insert : j == j0 ? OpKind::remove : OpKind::replace;
      ops.push_back({kind, i0, i - i0, j0, j - j0});
    }
    if (i == i_start && j == j_start) {
      // Unchanged lines left in one list only: the marks do not pair up, which the
      // search never leaves. Stop rather than loop.
      assert(false);
      break;
    }
  }
  return ops;
}

template <class Line>
std::vector<Op> diff_lines(std::span<const Line> old_lines, std::span<const Line> new_lines,
                           Options options) {
  const std::size_t n = old_lines.size();
  const std::size_t m = new_lines.size();
  auto text = [](const Line& line) {
    if constexpr (std::is_same_v<Line, LineRef>) {
      return line;
    } else {
      return LineRef(line.data(), line.size());
    }
  };
  // Common ends are equal in every shortest script and cost no interning.
  std::size_t prefix = 0;
  while (prefix < n && prefix < m && text(old_lines[prefix]) == text(new_lines[prefix])) {
    ++prefix;
  }
  std::size_t suffix = 0;
  while (suffix < n - prefix && suffix < m - prefix &&
         text(old_lines[n - 1 - suffix]) == text(new_lines[m - 1 - suffix])) {
    ++suffix;
  }
  if (prefix == n && prefix == m) {
    // Identical lists: one equal run, or nothing for two empty ones.
    if (n == 0) return {};
    return {Op{OpKind::equal, 0, n, 0, n}};
  }
  std::vector<std::uint8_t> old_changed(n, 0), new_changed(m, 0);
  const std::size_t old_rest = n - prefix - suffix;
  const std::size_t new_rest = m - prefix - suffix;
  if (old_rest == 0 || new_rest == 0) {
    std::fill_n(old_changed.begin() + prefix, old_rest, 1);
    std::fill_n(new_changed.begin() + prefix, new_rest, 1);
    compact(old_changed,
            [&](std::size_t x, std::size_t y) { return text(old_lines[x]) == text(old_lines[y]); });
    compact(new_changed,
            [&](std::size_t x, std::size_t y) { return text(new_lines[x]) == text(new_lines[y]); });
  } else {
    auto run = [&]<class Id>(Id) {
      Interner<Id> interner(old_rest + new_rest);
      std::vector<Id> a(old_rest), b(new_rest);
      interner.intern_all(
          old_rest, [&](std::size_t i) { return text(old_lines[prefix + i]); }, a.data());
      // Most new lines equal the old line after the one the previous new line equalled;
      // that line is tried first, and only the others go to the table.
      const std::size_t old_distinct = interner.count();
      std::vector<Id> last_at(old_distinct);
      for (std::size_t i = 0; i < old_rest; ++i) last_at[a[i]] = static_cast<Id>(i);
      std::size_t guess = 0;
      for (std::size_t j = 0; j < new_rest; ++j) {
        const LineRef line = text(new_lines[prefix + j]);
        if (guess < old_rest && text(old_lines[prefix + guess]) == line) {
          b[j] = a[guess++];
          continue;
        }
        b[j] = interner.intern(line);
        if (b[j] < old_distinct) guess = static_cast<std::size_t>(last_at[b[j]]) + 1;
      }
      mark_changes(a, b, interner.count(), options, old_changed.data() + prefix,
                   new_changed.data() + prefix);
      // Inside the interned middle the numbers stand for the texts.
      auto same = [&text, prefix](const std::vector<Id>& ids, std::span<const Line> lines) {
        return [&text, &ids, lines, prefix](std::size_t x, std::size_t y) {
          if (x - prefix < ids.size() && y - prefix < ids.size()) {
            return ids[x - prefix] == ids[y - prefix];
          }
          return text(lines[x]) == text(lines[y]);
        };
      };
      compact(old_changed, same(a, old_lines));
      compact(new_changed, same(b, new_lines));
    };
    if (old_rest + new_rest < std::numeric_limits<std::uint32_t>::max()) {
      run(std::uint32_t{});
    } else {
      run(std::uint64_t{});
    }
  }
  return merge(old_changed, new_changed);
}

}  // namespace

std::vector<Op> diff(std::span<const std::string> old_lines, std::span<const std::string> new_lines,
                     Options options) {
  return diff_lines(old_lines, new_lines, options);
}

std::vector<Op> diff(std::span<const std::string_view> old_lines,
                     std::span<const std::string_view> new_lines, Options options) {
  return diff_lines(old_lines, new_lines, options);
}

std::vector<Op> diff(std::span<const LineRef> old_lines, std::span<const LineRef> new_lines,
                     Options options) {
  return diff_lines(old_lines, new_lines, options);
}

std::vector<Op> diff_ids(std::span<const std::uint32_t> old_ids,
                         std::span<const std::uint32_t> new_ids, Options options) {
  // The same steps as for texts: common ends first, then the rest renumbered densely so
  // that the set-aside step can index by number.
  const std::size_t n = old_ids.size();
  const std::size_t m = new_ids.size();
  std::size_t prefix = 0;
  while (prefix < n && prefix < m && old_ids[prefix] == new_ids[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < n - prefix && suffix < m - prefix &&
         old_ids[n - 1 - suffix] == new_ids[m - 1 - suffix]) {
    ++suffix;
  }
  std::unordered_map<std::uint32_t, std::uint32_t> dense;
  auto renumber = [&](std::span<const std::uint32_t> ids) {
    std::vector<std::uint32_t> out(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      out[i] = dense.try_emplace(ids[i], static_cast<std::uint32_t>(dense.size())).first->second;
    }
    return out;
  };
  std::vector<std::uint32_t> a = renumber(old_ids.subspan(prefix, n - prefix - suffix));
  std::vector<std::uint32_t> b = renumber(new_ids.subspan(prefix, m - prefix - suffix));
  std::vector<std::uint8_t> old_changed(n, 0), new_changed(m, 0);
  mark_changes(a, b, dense.size(), options, old_changed.data() + prefix,
               new_changed.data() + prefix);
  return compact_and_merge(old_ids, new_ids, std::move(old_changed), std::move(new_changed));
}

std::vector<Op> compact_and_merge(std::span<const std::uint32_t> old_ids,
                                  std::span<const std::uint32_t> new_ids,
                                  std::vector<std::uint8_t> old_changed,
                                  std::vector<std::uint8_t> new_changed) {
  assert(old_changed.size() == old_ids.size() && new_changed.size() == new_ids.size());
  compact(old_changed, [&](std::size_t x, std::size_t y) { return old_ids[x] == old_ids[y]; });
  compact(new_changed, [&](std::size_t x, std::size_t y) { return new_ids[x] == new_ids[y]; });
  return merge(old_changed, new_changed);
}

}  // namespace qm::myers
