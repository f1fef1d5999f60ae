// The line diff engine alone, without the interpreter: two versions of a file of
// distinct lines with a share of them changed at random places (new texts, or lines
// moved from elsewhere), diffed with and without setting aside the lines that only one
// version holds, and the interning of the lines alone for comparison.
//
//   myers_bench [lines] [changed share] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "util/myers.h"
#include "util/myers_internal.h"

namespace {

using qm::myers::Op;
using qm::myers::OpKind;

std::string random_line(std::mt19937_64& rng, std::size_t id) {
  static const char* const kWords[] = {"data",    "provenance", "record",  "line",   "source",
                                       "section", "author",     "licence", "token",  "index",
                                       "merge",   "archive",    "shard",   "revoke", "purge"};
  std::string line = "{\"id\":" + std::to_string(id) + ",\"text\":\"";
  for (int w = 0; w < 8; ++w) {
    if (w) line += ' ';
    line += kWords[rng() % std::size(kWords)];
  }
  line += "\",\"n\":" + std::to_string(rng() % 1000000) + "}";
  return line;
}

struct Versions {
  std::vector<std::string> old_lines, new_lines;
};

Versions make_versions(std::size_t count, double share, bool moved, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Versions v;
  for (std::size_t i = 0; i < count; ++i) v.old_lines.push_back(random_line(rng, i));
  std::vector<std::uint8_t> changed(count, 0);
  for (std::size_t k = 0; k < static_cast<std::size_t>(static_cast<double>(count) * share);) {
    std::size_t at = rng() % count;
    if (!changed[at]) {
      changed[at] = 1;
      ++k;
    }
  }
  // One pass, so that building the new version costs no more than the diff.
  std::size_t fresh = count;
  for (std::size_t i = 0; i < count; ++i) {
    if (!changed[i]) {
      v.new_lines.push_back(v.old_lines[i]);
      continue;
    }
    std::string line = moved ? v.old_lines[rng() % count] : random_line(rng, fresh++);
    switch (rng() % 3) {
      case 0:
        v.new_lines.push_back(std::move(line));
        break;  // replaced
      case 1:
        break;  // deleted
      default:  // inserted before
        v.new_lines.push_back(std::move(line));
        v.new_lines.push_back(v.old_lines[i]);
    }
  }
  return v;
}

template <class Fn>
double best_seconds(int rounds, Fn fn) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    fn();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

std::size_t edits(const std::vector<Op>& ops) {
  std::size_t n = 0;
  for (const Op& op : ops) {
    if (op.kind != OpKind::equal) n += op.old_length + op.new_length;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  double share = argc > 2 ? std::strtod(argv[2], nullptr) : 0.01;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  for (bool moved : {false, true}) {
    Versions v = make_versions(count, share, moved, count);
    std::vector<Op> ops;
    double with = best_seconds(rounds, [&] { ops = qm::myers::diff(v.old_lines, v.new_lines); });
    std::size_t shortest = edits(ops);
    std::printf("%zu lines, %g%% changed%s: diff %.1f ms (%zu lines deleted or inserted)\n", count,
                share * 100, moved ? ", moved lines" : "", with * 1e3, shortest);
    double without = best_seconds(rounds, [&] {
      ops = qm::myers::diff(v.old_lines, v.new_lines, {.set_aside_unmatched = false});
    });
    std::printf("  searching every line: %.1f ms (%zu lines deleted or inserted)\n", without * 1e3,
                edits(ops));
    if (edits(ops) != shortest) return 1;
  }
  return 0;
}
