// The hash policy of every in-memory table whose keys come from files or callers: a
// seed drawn once per process, so which keys share a slot cannot be chosen from outside,
// and the mix of the 32-byte keys that content hashes are stored as. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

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

}  // namespace qm
