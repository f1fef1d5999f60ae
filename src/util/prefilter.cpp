#include "util/prefilter.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm::scan {
namespace {

bool needs_escape(std::string_view text) {
  for (char c : text) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> quoted_needle(std::string_view value) {
  if (needs_escape(value)) return std::nullopt;
  std::string quoted;
  quoted.reserve(value.size() + 2);
  quoted += '"';
  quoted += value;
  quoted += '"';
  return quoted;
}

std::size_t find_needle(std::string_view data, std::string_view needle, std::size_t from) {
  if (needle.empty()) return from;  // an empty needle is found everywhere
  const char* const base = data.data();
  const std::size_t size = data.size();
  const std::size_t n = needle.size();
  if (from + n > size) return size;
#if defined(__SSE2__)
  // Positions are first tested on two bytes of the needle at once, 16 positions a
  // step, and only those that pass are compared whole. Needles are mostly quoted values,
  // so the bytes inside the quotes are taken: quotes stand everywhere in JSON text. From
  // kSkippingNeedle bytes on, the library's search, which skips ahead by up to the
  // needle's length, is faster (a quoted hash: four times, even in a shard where every
  // hash shares its first digits).
  constexpr std::size_t kSkippingNeedle = 16;
  if (n >= 2 && n < kSkippingNeedle) {
    const std::size_t i = n >= 4 ? 1 : 0;
    const std::size_t j = n >= 4 ? n - 2 : n - 1;
    const __m128i first = _mm_set1_epi8(needle[i]);
    const __m128i last = _mm_set1_epi8(needle[j]);
    std::size_t at = from;
    for (; at + j + 16 <= size; at += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at + j));
      unsigned mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
      while (mask != 0) {
        const std::size_t candidate = at + static_cast<std::size_t>(__builtin_ctz(mask));
        if (candidate + n <= size && std::memcmp(base + candidate, needle.data(), n) == 0) {
          return candidate;
        }
        mask &= mask - 1;
      }
    }
    from = at;
    if (from + n > size) return size;
  }
#endif
  const void* hit = ::memmem(base + from, size - from, needle.data(), n);
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - base) : size;
}

bool holds_any(std::string_view line, const std::vector<std::string>& needles) {
  // An empty needle is held by every line, the empty one too.
  return std::ranges::any_of(needles, [&](const std::string& needle) {
    return needle.empty() || find_needle(line, needle) < line.size();
  });
}

std::vector<std::string> value_needles(const std::vector<std::string>& values, Spelling spelling) {
  std::vector<std::string> needles;
  needles.reserve(values.size());
  for (const std::string& value : values) {
    if (spelling == Spelling::MayEscape) {
      if (std::optional<std::string> needle = quoted_needle(value)) {
        needles.push_back(std::move(*needle));
      }
    } else if (value.find('\n') == std::string::npos) {
      std::string needle;
      needle.reserve(value.size() + 2);
      needle += '"';
      needle += value;
      needle += '"';
      needles.push_back(std::move(needle));
    }
  }
  return needles;
}

LinePrefilter::LinePrefilter(std::string_view data, std::vector<std::string> needles,
                             Spelling spelling)
    : data_(data),
      needles_(std::move(needles)),
      backslashes_count_(spelling == Spelling::MayEscape) {
  if (needles_.empty()) return;
  hits_.resize(needles_.size());
  for (std::size_t n = 0; n < needles_.size(); ++n) hits_[n] = find_needle(data_, needles_[n]);
  backslash_ = find_backslash(0);
}

bool LinePrefilter::candidate(std::string_view line) {
  if (needles_.empty()) return true;
  const std::size_t end = static_cast<std::size_t>(line.data() - data_.data()) + line.size();
  // No needle holds a line feed, so a hit that starts before the end of the line lies
  // wholly inside it.
  const bool found = next_hit() < end;
  pass(end);
  return found;
}

std::size_t LinePrefilter::next_hit() const {
  std::size_t first = backslash_;
  for (std::size_t hit : hits_) first = std::min(first, hit);
  return first;
}

void LinePrefilter::pass(std::size_t end) {
  if (backslash_ < end) backslash_ = find_backslash(end);
  for (std::size_t n = 0; n < needles_.size(); ++n) {
    if (hits_[n] < end) hits_[n] = find_needle(data_, needles_[n], end);
  }
}

std::size_t LinePrefilter::find_backslash(std::size_t from) const {
  if (!backslashes_count_ || from >= data_.size()) return data_.size();
  const void* at = std::memchr(data_.data() + from, '\\', data_.size() - from);
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - data_.data()) : data_.size();
}

CandidateLines::CandidateLines(std::string_view bytes, const std::vector<std::string>& values,
                               const QuotedValueSet& set, Spelling spelling)
    : set_(set) {
  if (values.empty()) return;
  if (values.size() > kMaxSearchedNeedles) {
    form_ = Form::Set;
    return;
  }
  std::vector<std::string> needles = value_needles(values, spelling);
  if (needles.empty()) {
    if (spelling == Spelling::MayEscape) form_ = Form::Backslash;
    return;
  }
  form_ = Form::Searched;
  searched_.emplace(bytes, std::move(needles), spelling);
}

bool CandidateLines::candidate(std::string_view line) {
  switch (form_) {
    case Form::None:
      return false;
    case Form::Backslash:
      return std::memchr(line.data(), '\\', line.size()) != nullptr;
    case Form::Searched:
      return searched_->candidate(line);
    case Form::Set:
      return set_.candidate(line);
  }
  return false;
}

namespace {

// fill_marks one byte at a time.
void fill_marks_bytewise(std::string_view bytes, std::size_t offset, std::size_t blocks,
                         std::uint64_t* quotes, std::uint64_t* backslashes) {
  for (std::size_t j = 0; j < blocks; ++j, offset += 64) {
    std::uint64_t q = 0;
    std::uint64_t b = 0;
    const std::size_t count =
        offset < bytes.size() ? std::min<std::size_t>(64, bytes.size() - offset) : 0;
    for (std::size_t i = 0; i < count; ++i) {
      q |= static_cast<std::uint64_t>(bytes[offset + i] == '"') << i;
      b |= static_cast<std::uint64_t>(bytes[offset + i] == '\\') << i;
    }
    quotes[j] = q;
    backslashes[j] = b;
  }
}

}  // namespace

// The same, whole blocks 16 bytes at a time where the processor can; the last, partial
// block byte by byte.
void fill_marks(std::string_view bytes, std::size_t offset, std::size_t blocks,
                std::uint64_t* quotes, std::uint64_t* backslashes) {
  std::size_t j = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; j < blocks && offset + 64 <= bytes.size(); ++j, offset += 64) {
    const char* p = bytes.data() + offset;
    std::uint64_t q = 0;
    std::uint64_t b = 0;
    for (int i = 0; i < 4; ++i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      const auto qs = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
      const auto bs = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)));
      q |= std::uint64_t{qs} << (16 * i);
      b |= std::uint64_t{bs} << (16 * i);
    }
    quotes[j] = q;
    backslashes[j] = b;
  }
#endif
  fill_marks_bytewise(bytes, offset, blocks - j, quotes + j, backslashes + j);
}

QuotedValueSet::QuotedValueSet(const std::vector<std::string>& values, Spelling spelling) {
  if (spelling == Spelling::Verbatim) backslash_mask_ = 0;
  values_.reserve(values.size());
  for (const std::string& value : values) {
    if (spelling == Spelling::MayEscape) {
      // A value that needs escaping only ever stands in a line with a backslash.
      if (quoted_needle(value)) values_.insert(value);
    } else if (value.find('\n') == std::string::npos) {
      // A line holds no line feed, and a pair of quotes around one would join two lines.
      values_.insert(value);
    }
  }
  std::size_t bits = std::size_t{1} << 16;
  while (bits < values_.size() * 16 && bits < (std::size_t{1} << 22)) bits <<= 1;
  shift_ = 64 - std::countr_zero(bits);
  filter_.assign(bits / 64, 0);
  for (const std::string& value : values_) {
    if (value.size() > kMaxLength) unpaired_ = true;
    if (std::ranges::find(lengths_, value.size()) == lengths_.end()) {
      lengths_.push_back(value.size());
    }
    const std::uint64_t slot = slot_of(value.data(), value.size());
    filter_[slot / 64] |= std::uint64_t{1} << (slot % 64);
  }
  if (lengths_.size() > kMaxLengths) unpaired_ = true;
  std::ranges::sort(lengths_);
}

bool QuotedValueSet::candidate(std::string_view line) const {
  const char* const p = line.data();
  const std::size_t size = line.size();
  if (backslash_mask_ != 0) {
    if (unpaired_ || std::memchr(p, '\\', size) != nullptr) return true;
  }
  for (std::size_t at = 0; at < size; ++at) {
    const void* quote = std::memchr(p + at, '"', size - at);
    if (quote == nullptr) return false;
    at = static_cast<std::size_t>(static_cast<const char*>(quote) - p);
    // Lengths ascend, so the first whose closing quote falls past the line ends the test.
    for (std::size_t length : lengths_) {
      if (at + length + 1 >= size) break;
      if (p[at + length + 1] == '"' && holds(p + at + 1, length)) return true;
    }
  }
  return false;
}

}  // namespace qm::scan
