#include "util/utf8.h"

#include <cstdint>
#include <cstring>

#include "util/utf8_variants.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qm::utf8 {

Decoded decode(const char* p, const char* end) {
  const auto* q = reinterpret_cast<const unsigned char*>(p);
  const auto left = static_cast<std::size_t>(end - p);
  const unsigned char lead = q[0];
  if (lead < 0x80) return {lead, 1, true};
  std::size_t n;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return {0, 1, false};
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (k >= left) return {0, k, false};
    const unsigned char b = q[k];
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n, true};
}

void append(char32_t cp, std::string& out) {
  char buf[4];
  out.append(buf, encode(cp, buf));
}

std::string replace_invalid(const char* begin, const char* end) {
  std::string out;
  out.reserve(static_cast<std::size_t>(end - begin));
  const char* p = begin;
  while (p < end) {
    const char* bad = first_invalid(p, end);
    out.append(p, bad);
    if (bad == end) break;
    append(0xFFFD, out);
    p = bad + decode(bad, end).length;  // the byte that broke the sequence starts anew
  }
  return out;
}

const char* first_invalid(const char* begin, const char* end) {
  const char* p = begin;
  while (p < end) {
    // ASCII runs are the common case: skip them without a call.
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const Decoded d = decode(p, end);
    if (!d.valid) break;
    p += d.length;
  }
  return p;
}

bool is_valid_scalar(const char* begin, const char* end) {
  return first_invalid(begin, end) == end;
}

#if defined(__x86_64__)

namespace {

// The table method: every error of UTF-8 shows in a pair of adjacent bytes, judged by
// the high nibble of the first, its low nibble and the high nibble of the second. Each
// nibble looks up a byte of error-class bits; a pair is wrong when the three lookups
// share a bit. Whether a continuation is the 3rd or 4th byte of a sequence is seen from
// the bytes two and three back; that is the only thing pairs cannot tell.
constexpr std::uint8_t kTooShort = 1 << 0;      // lead or ASCII, then a lead or ASCII after a lead
constexpr std::uint8_t kTooLong = 1 << 1;       // ASCII, then a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;     // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;      // F4 90..BF, F5..FF then a continuation
constexpr std::uint8_t kSurrogate = 1 << 4;     // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;     // C0, C1 then a continuation
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;     // F0 80..8F (same bit: same second nibble)
constexpr std::uint8_t kTwoConts = 1 << 7;      // a continuation after a continuation
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

// The three tables, one byte per nibble value; each vector width loads them into every
// 16-byte lane, since byte shuffles look up within a lane.
alignas(16) constexpr std::uint8_t kFirstHighTable[16] = {
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTwoConts,
    kTwoConts,
    kTwoConts,
    kTwoConts,
    kTooShort | kOverlong2,
    kTooShort,
    kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
alignas(16) constexpr std::uint8_t kFirstLowTable[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,
    kCarry | kOverlong2,
    kCarry,
    kCarry,
    kCarry | kTooLarge,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000};
alignas(16) constexpr std::uint8_t kSecondHighTable[16] = {
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort};

// Whether the range ends inside a sequence: a lead in its last byte, a lead of three or
// four bytes in the one before, or of four in the one before that. This is what judging
// one more block of ASCII after the range finds, without the vector step. Bytes before
// `begin` count as ASCII.
bool cut_by_end(const char* begin, const char* end) {
  const auto n = end - begin;
  auto at = [end](int back) { return static_cast<unsigned char>(end[-back]); };
  return (n >= 1 && at(1) >= 0xC0) || (n >= 2 && at(2) >= 0xE0) || (n >= 3 && at(3) >= 0xF0);
}

struct Utf8Tables {
  __m128i first_high, first_low, second_high;
};

[[gnu::target("ssse3")]] inline __m128i load_table(const std::uint8_t* table) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(table));
}

[[gnu::target("ssse3")]] inline Utf8Tables utf8_tables() {
  return Utf8Tables{load_table(kFirstHighTable), load_table(kFirstLowTable),
                    load_table(kSecondHighTable)};
}

// Adds to `error` the faults of the 16 bytes `in`, given the 16 bytes before them.
[[gnu::target("ssse3"), gnu::always_inline]] inline void check_block(const Utf8Tables& t,
                                                                     __m128i in, __m128i prev,
                                                                     __m128i& error) {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i prev1 = _mm_alignr_epi8(in, prev, 15);
  const __m128i prev2 = _mm_alignr_epi8(in, prev, 14);
  const __m128i prev3 = _mm_alignr_epi8(in, prev, 13);
  const __m128i first_high =
      _mm_shuffle_epi8(t.first_high, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble));
  const __m128i first_low = _mm_shuffle_epi8(t.first_low, _mm_and_si128(prev1, nibble));
  const __m128i second_high =
      _mm_shuffle_epi8(t.second_high, _mm_and_si128(_mm_srli_epi16(in, 4), nibble));
  const __m128i special = _mm_and_si128(_mm_and_si128(first_high, first_low), second_high);
  // Bytes two back at E0 or above, three back at F0 or above: this byte must be a
  // continuation, which the pair tables mark as kTwoConts; anywhere else kTwoConts is
  // an error. Saturating subtraction leaves the top bit set exactly for those leads.
  const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m128i must_continue =
      _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
  error = _mm_or_si128(error, _mm_xor_si128(must_continue, special));
}

// One 16-byte step: ASCII after ASCII cannot be wrong; ASCII after other bytes still
// ends their sequences, so it is checked.
[[gnu::target("ssse3"), gnu::always_inline]] inline void step(const Utf8Tables& t, __m128i in,
                                                              __m128i& prev, bool& prev_ascii,
                                                              __m128i& error) {
  const bool ascii = _mm_movemask_epi8(in) == 0;
  if (!(ascii && prev_ascii)) check_block(t, in, prev, error);
  prev = in;
  prev_ascii = ascii;
}

[[gnu::target("ssse3")]] bool valid_ssse3(const char* begin, const char* end,
                                          const char* readable_end) {
  const Utf8Tables t = utf8_tables();
  __m128i error = _mm_setzero_si128();
  // The range is judged as if ASCII came before and after it, so a sequence cut by
  // either end is an error.
  __m128i prev = _mm_setzero_si128();
  bool prev_ascii = true;
  const char* p = begin;
  for (; end - p >= 16; p += 16) {
    step(t, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), prev, prev_ascii, error);
  }
  if (p < end) {
    // The last bytes, zero-filled to a block: read in place when 16 bytes may be read
    // there, with the lanes past the end cleared, else copied out.
    const std::size_t left = static_cast<std::size_t>(end - p);
    __m128i last;
    if (readable_end - p >= 16) {
      alignas(16) static constexpr unsigned char kLanes[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                               0xFF, 0xFF, 0xFF, 0xFF};
      const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLanes + 16 - left));
      last = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), keep);
    } else {
      alignas(16) char copy[16] = {};
      std::memcpy(copy, p, left);
      last = _mm_load_si128(reinterpret_cast<const __m128i*>(copy));
    }
    step(t, last, prev, prev_ascii, error);
  }
  step(t, _mm_setzero_si128(), prev, prev_ascii, error);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}

// The same method in 32-byte steps. Byte shifts work within 16-byte lanes, so the bytes
// before each lane come from a vector holding the previous block's high lane and this
// block's low lane.
struct Utf8Tables256 {
  __m256i first_high, first_low, second_high;
};

[[gnu::target("avx2")]] inline __m256i load_table256(const std::uint8_t* table) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
}

[[gnu::target("avx2"), gnu::always_inline]] inline void check_block(const Utf8Tables256& t,
                                                                    __m256i in, __m256i prev,
                                                                    __m256i& error) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i before = _mm256_permute2x128_si256(prev, in, 0x21);
  const __m256i prev1 = _mm256_alignr_epi8(in, before, 15);
  const __m256i prev2 = _mm256_alignr_epi8(in, before, 14);
  const __m256i prev3 = _mm256_alignr_epi8(in, before, 13);
  const __m256i first_high =
      _mm256_shuffle_epi8(t.first_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble));
  const __m256i first_low = _mm256_shuffle_epi8(t.first_low, _mm256_and_si256(prev1, nibble));
  const __m256i second_high =
      _mm256_shuffle_epi8(t.second_high, _mm256_and_si256(_mm256_srli_epi16(in, 4), nibble));
  const __m256i special = _mm256_and_si256(_mm256_and_si256(first_high, first_low), second_high);
  const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i must_continue =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  error = _mm256_or_si256(error, _mm256_xor_si256(must_continue, special));
}

[[gnu::target("avx2"), gnu::always_inline]] inline void step(const Utf8Tables256& t, __m256i in,
                                                             __m256i& prev, bool& prev_ascii,
                                                             __m256i& error) {
  const bool ascii = _mm256_movemask_epi8(in) == 0;
  if (!(ascii && prev_ascii)) check_block(t, in, prev, error);
  prev = in;
  prev_ascii = ascii;
}

[[gnu::target("avx2")]] bool valid_avx2(const char* begin, const char* end,
                                        const char* readable_end) {
  const Utf8Tables256 t{load_table256(kFirstHighTable), load_table256(kFirstLowTable),
                        load_table256(kSecondHighTable)};
  __m256i error = _mm256_setzero_si256();
  __m256i prev = _mm256_setzero_si256();  // ASCII before the range, as in valid_ssse3
  bool prev_ascii = true;
  const char* p = begin;
  // Two blocks a step, with one ASCII test for both: in text that mixes ASCII words
  // with others, a 32-byte block is ASCII often enough, and at random, for the test of
  // each to be mispredicted, while 64 bytes of such text are nearly never all ASCII.
  for (; end - p >= 64; p += 64) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const bool ascii = _mm256_movemask_epi8(_mm256_or_si256(low, high)) == 0;
    if (!(ascii && prev_ascii)) {
      check_block(t, low, prev, error);
      check_block(t, high, low, error);
    }
    prev = high;
    prev_ascii = ascii;
  }
  // The last block or two are judged whatever they hold: a test whose answer varies
  // from one short range to the next costs more than the check it would save.
  if (end - p >= 32) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    check_block(t, in, prev, error);
    prev = in;
    p += 32;
  }
  if (p < end) {
    const std::size_t left = static_cast<std::size_t>(end - p);
    __m256i last;
    if (readable_end - p >= 32) {
      alignas(32) static constexpr unsigned char kLanes[64] = {
          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      const __m256i keep = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLanes + 32 - left));
      last = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), keep);
    } else {
      alignas(32) char copy[32] = {};
      std::memcpy(copy, p, left);
      last = _mm256_load_si256(reinterpret_cast<const __m256i*>(copy));
    }
    check_block(t, last, prev, error);
  }
  return _mm256_testz_si256(error, error) && !cut_by_end(begin, end);
}

bool cpu_has(Variant variant) {
  // Needed before the check when it runs during static initialisation.
  __builtin_cpu_init();
  switch (variant) {
    case Variant::kScalar:
      return true;
    case Variant::kSsse3:
      return __builtin_cpu_supports("ssse3");
    case Variant::kAvx2:
      return __builtin_cpu_supports("avx2");
  }
  return false;
}

// There is no 64-byte form: on a server processor with 512-bit units it judged text
// faster alone but slowed the JSON reader around it by a quarter, since using those
// units lowers the core's clock for everything that runs next.
Variant best_variant() {
  if (cpu_has(Variant::kAvx2)) return Variant::kAvx2;
  if (cpu_has(Variant::kSsse3)) return Variant::kSsse3;
  return Variant::kScalar;
}

// Zero (kScalar) until initialised, so a call during another file's static
// initialisation still gets the right answer.
const Variant kChosen = best_variant();

}  // namespace

bool is_valid_with(Variant variant, const char* begin, const char* end, const char* readable_end) {
  switch (variant) {
    case Variant::kScalar:
      break;
    case Variant::kSsse3:
      return valid_ssse3(begin, end, readable_end);
    case Variant::kAvx2:
      return valid_avx2(begin, end, readable_end);
  }
  return is_valid_scalar(begin, end);
}

bool variant_available(Variant variant) { return cpu_has(variant); }

Variant chosen_variant() { return kChosen; }

bool is_valid(const char* begin, const char* end, const char* readable_end) {
  switch (kChosen) {
    case Variant::kAvx2:
      return valid_avx2(begin, end, readable_end);
    case Variant::kSsse3:
      return valid_ssse3(begin, end, readable_end);
    default:
      return is_valid_scalar(begin, end);
  }
}

#else

bool is_valid_with(Variant, const char* begin, const char* end, const char*) {
  return is_valid_scalar(begin, end);
}

bool variant_available(Variant variant) { return variant == Variant::kScalar; }

Variant chosen_variant() { return Variant::kScalar; }

bool is_valid(const char* begin, const char* end, const char*) {
  return is_valid_scalar(begin, end);
}

#endif

std::span<const Variant> all_variants() {
  static constexpr Variant kAll[] = {Variant::kScalar, Variant::kSsse3, Variant::kAvx2};
  return kAll;
}

const char* variant_name(Variant variant) {
  switch (variant) {
    case Variant::kScalar:
      return "scalar";
    case Variant::kSsse3:
      return "ssse3";
    case Variant::kAvx2:
      return "avx2";
  }
  return "?";
}

}  // namespace qm::utf8
