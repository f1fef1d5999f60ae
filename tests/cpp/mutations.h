// Random byte mutations of seed lines, for the tests that hold a fast reader of the
// system's own line shapes against the reader it falls back on.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace qm::testing {

// Applies `rounds` rounds of one to three random edits (a byte replaced, inserted or
// removed, new bytes drawn from `alphabet`) to the seeds in turn, and returns how many of
// the mutated lines `agrees(line)` accepted. A caller's `agrees` checks the two readers
// agree and says whether the fast one took the line, so the count shows the mutations
// reach the accepting path.
template <class Agrees>
int count_accepted_mutations(const std::vector<std::string>& seeds, const std::string& alphabet,
                             unsigned seed, int rounds, Agrees&& agrees) {
  std::mt19937 rng(seed);
  int accepted = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string line = seeds[static_cast<std::size_t>(round) % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % (line.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          if (at < line.size()) line[at] = c;
          break;
        case 1:
          line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          if (at < line.size()) line.erase(at, 1);
      }
    }
    if (agrees(line)) ++accepted;
  }
  return accepted;
}

}  // namespace qm::testing
