// lookup_source_keys of one key in a built token binary index against
// collect_entries_by_sources of the same key over the same numbered files.
//   token_lookup_bench ROOT TOKENIZER KEY_HEX
// Prints one JSON line: microseconds per lookup and per collection, entries found.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "index/token_bin_index.h"
#include "store/token_index.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROOT TOKENIZER KEY_HEX\n", argv[0]);
    return 2;
  }
  namespace tbi = qm::token_bin_index;
  const std::filesystem::path root = argv[1];
  const std::string tokenizer = argv[2];
  const std::string hex = argv[3];
  auto key = tbi::source_key(hex);
  auto opened = tbi::open_token_bin_index(root, tokenizer);
  if (!key || !opened || !*opened) {
    std::fprintf(stderr, "no key or no index\n");
    return 1;
  }
  const tbi::TokenBinIndex& index = **opened;
  const std::vector<tbi::SourceKey> keys{*key};

  // Best of several batches, each long enough to be well above the clock's resolution.
  std::size_t found = 0;
  double lookup = 1e300;
  for (int batch = 0; batch < 20; ++batch) {
    const int n = 20000;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) found += tbi::lookup_source_keys(index, keys).size();
    lookup = std::min(lookup, micros(Clock::now() - start) / n);
  }
  found /= 20 * 20000;

  double collect = 1e300;
  std::size_t collected = 0;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    auto entries = qm::token_index::collect_entries_by_sources(root, tokenizer, {hex});
    collect = std::min(collect, micros(Clock::now() - start));
    if (!entries) return 1;
    collected = entries->size();
  }
  if (collected != found) {
    std::fprintf(stderr, "lookup found %zu entries, collection %zu\n", found, collected);
    return 1;
  }
  std::printf("{\"lookup_us\": %.4f, \"collect_us\": %.1f, \"found\": %zu}\n", lookup, collect,
              found);
  return 0;
}
