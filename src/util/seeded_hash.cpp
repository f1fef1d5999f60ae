#include "util/seeded_hash.h"

#include <chrono>
#include <random>

namespace qm {

std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::uint64_t s =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
      std::random_device device;
      s ^= (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
      // No entropy source: the clock alone still varies between processes.
    }
    // One round of the key mix spreads the clock's few changing bits over the word.
    std::array<std::uint8_t, 32> block{};
    std::memcpy(block.data(), &s, sizeof s);
    return hash_key32(block, 0xa0761d6478bd642full);
  }();
  return seed;
}

}  // namespace qm
