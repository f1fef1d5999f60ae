// The hash policy of every in-memory table whose keys come from files or callers: a
// seed drawn once per process, so which keys share a slot cannot be chosen from outside,
// the mix of the 32-byte keys that content hashes are stored as, the mix of texts of any
// length, and the standard text tables built on that. Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace qm {

// Drawn on first use from the system's entropy source and the clock (the clock alone
// where no entropy source works), then the same for the life of the process.
std::uint64_t process_seed();

// A 32-byte key mixed with `seed`: every word enters, since keys may share most of their
// bytes or be chosen to collide, in two chains that do not wait on each other (a build
// probes once per posting).
inline std::uint64_t hash_key32(const std::array<std::uint8_t, 32>& key, std::uint64_t seed) {
  std::uint64_t words[4];
  std::memcpy(words, key.data(), sizeof words);
  std::uint64_t a = (seed ^ words[0]) * 0x9E3779B97F4A7C15ull;
  std::uint64_t b = (seed ^ words[1]) * 0xBF58476D1CE4E5B9ull;
  a = ((a ^ (a >> 29)) ^ words[2]) * 0x94D049BB133111EBull;
  b = ((b ^ (b >> 29)) ^ words[3]) * 0x9E3779B97F4A7C15ull;
  const std::uint64_t h = (a ^ (b >> 31) ^ (b << 33)) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

namespace seeded_detail {

// The full 128-bit product of two words, folded to one: every bit of each input reaches
// the middle bits of the product, and the fold brings them down.
__extension__ typedef unsigned __int128 Wide;  // the compilers' own 128-bit type

inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
  const Wide product = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

inline std::uint64_t load_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

inline std::uint64_t load_half(const char* p) {
  std::uint32_t half;
  std::memcpy(&half, p, sizeof half);
  return half;
}

}  // namespace seeded_detail

// A text of any length mixed with `seed`, for tables keyed by texts read from files: 16
// bytes a step through one folded multiply each, the last up to 16 bytes read as two
// overlapping words, and the length entered first so that texts differing only in
// trailing NULs differ.
inline std::uint64_t hash_bytes(std::string_view text, std::uint64_t seed) {
  using seeded_detail::fold_multiply;
  using seeded_detail::load_half;
  using seeded_detail::load_word;
  constexpr std::uint64_t k0 = 0xa0761d6478bd642full;
  constexpr std::uint64_t k1 = 0xe7037ed1a0b428dbull;
  constexpr std::uint64_t k2 = 0x8ebc6af09c88c6e3ull;
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t h = seed ^ fold_multiply(seed ^ k0, static_cast<std::uint64_t>(n) ^ k1);
  for (; n > 16; n -= 16, p += 16) {
    h = fold_multiply(load_word(p) ^ k1, load_word(p + 8) ^ h);
  }
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (n >= 8) {
    a = load_word(p);
    b = load_word(p + n - 8);
  } else if (n >= 4) {
    a = load_half(p);
    b = load_half(p + n - 4);
  } else if (n > 0) {
    a = (std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
        (std::uint64_t{static_cast<unsigned char>(p[n >> 1])} << 8) |
        static_cast<unsigned char>(p[n - 1]);
  }
  return fold_multiply(a ^ k2 ^ h, fold_multiply(b ^ k1, h ^ k0));
}

// hash_bytes with the process's seed, as the hasher of a standard table. Transparent, so
// a table of std::string is searched with a string_view without a copy.
struct SeededTextHash {
  using is_transparent = void;
  SeededTextHash() : seed(process_seed()) {}
  std::size_t operator()(std::string_view text) const {
    return static_cast<std::size_t>(hash_bytes(text, seed));
  }
  std::uint64_t seed;
};

// The tables of texts that come from files or callers. Their iteration order differs
// from one process to the next, so nothing may depend on it.
using SeededTextSet = std::unordered_set<std::string, SeededTextHash, std::equal_to<>>;
template <class T>
using SeededTextMap = std::unordered_map<std::string, T, SeededTextHash, std::equal_to<>>;

}  // namespace qm
