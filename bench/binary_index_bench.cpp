// Times one lookup_binary_index in an existing index.bin: binary_index_bench QM_DIR KEYS
// [ROUNDS]. KEYS holds one key text per line (keys stored in the index); each round looks
// every one up, in a shuffled order, through one open handle, and the same number of
// keys that are not stored; then one key over and over, and the keys of one bucket in
// turn, whose bytes stay in the cache. bench/bench_index.py builds the store and runs this on it.
// Prints "name value" lines: nanoseconds per lookup, best round.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "index/binary_index.h"

namespace {

namespace bi = qm::binary_index;

template <class Fn>
double best_ns_per_key(const std::vector<std::string>& keys, int rounds, Fn&& fn) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& key : keys) fn(key);
    const auto stop = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(stop - start).count() /
                              static_cast<double>(keys.size()));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s QM_DIR KEYS [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  std::vector<std::string> present;
  {
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) present.push_back(line);
    }
  }
  std::mt19937_64 rng(7);
  std::shuffle(present.begin(), present.end(), rng);
  std::vector<std::string> absent;
  absent.reserve(present.size());
  for (std::string key : present) {
    key[63] = key[63] == '0' ? '1' : '0';  // a neighbour of a stored key, almost surely absent
    absent.push_back(std::move(key));
  }

  auto opened = bi::open_binary_index(argv[1]);
  if (!opened || !*opened) {
    std::fprintf(stderr, "cannot open index.bin: %s\n",
                 opened ? "absent" : opened.error().display().c_str());
    return 1;
  }
  const bi::BinaryIndex& index = **opened;

  std::size_t found = 0;
  // The first pass also takes the map's page faults; the best of the later ones is the
  // lookup itself.
  const double first_ns = best_ns_per_key(present, 1, [&](const std::string& key) {
    found += bi::lookup_binary_index(index, key).size();
  });
  const double present_ns = best_ns_per_key(present, rounds, [&](const std::string& key) {
    found += bi::lookup_binary_index(index, key).size();
  });
  const double absent_ns = best_ns_per_key(absent, rounds, [&](const std::string& key) {
    found += bi::lookup_binary_index(index, key).size();
  });
  // One key again and again: its bucket stays in the cache, so this is the lookup's own
  // work (the scan of its bucket and the decoding), without the memory traffic.
  const std::vector<std::string> one(std::min<std::size_t>(present.size(), 100000), present[0]);
  const double hot_ns = best_ns_per_key(one, rounds, [&](const std::string& key) {
    found += bi::lookup_binary_index(index, key).size();
  });
  // Keys of one bucket in turn: each record of that bucket is found once per round.
  std::vector<std::string> bucket;
  for (const auto& key : present) {
    if (key.compare(0, 2, present[0], 0, 2) == 0) bucket.push_back(key);
  }
  const double bucket_ns = best_ns_per_key(bucket, rounds * 20, [&](const std::string& key) {
    found += bi::lookup_binary_index(index, key).size();
  });
  std::printf("keys %zu\n", present.size());
  std::printf("hot_ns %.1f\n", hot_ns);
  std::printf("bucket_keys %zu\n", bucket.size());
  std::printf("bucket_ns %.1f\n", bucket_ns);
  std::printf("first_pass_ns %.1f\n", first_ns);
  std::printf("present_ns %.1f\n", present_ns);
  std::printf("absent_ns %.1f\n", absent_ns);
  std::printf("refs_seen %zu\n", found);
  return 0;
}
