// The purges' keep test per line, on the calling thread, against SHA-256 of the same
// lines, in alternating rounds over the lines of one data file held in memory. The
// revoked set holds one hash that no line has, so every line is parsed, hashed, checked
// for numbers the float rule may read inexactly and looked up.
//
//   keep_test_bench <data file> <rounds>
//
// Prints one JSON object: lines, lines flagged for drift, and the min and median
// seconds of each side.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "hash.h"
#include "purge.h"
#include "util/lines.h"
#include "util/sha256.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: keep_test_bench DATA ROUNDS\n");
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  const int rounds = std::atoi(argv[2]);
  std::vector<std::string_view> lines;
  qm::for_each_jsonl_line(text, [&](std::string_view line) { lines.push_back(line); });

  qm::purge::RevokedLines revoked;
  revoked.insert(std::string(64, '0'));
  std::vector<double> keep_times;
  std::vector<double> sha_times;
  std::size_t kept = 0;
  unsigned char sink = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      const bool keep_side = (side == 0) == (r % 2 == 0);  // each goes first every other round
      const auto start = Clock::now();
      if (keep_side) {
        kept = 0;
        for (std::string_view line : lines) kept += qm::purge::line_keep_flag(line, revoked);
      } else {
        for (std::string_view line : lines) sink ^= qm::sha256(line)[0];
      }
      const double s = std::chrono::duration<double>(Clock::now() - start).count();
      (keep_side ? keep_times : sha_times).push_back(s);
    }
  }
  std::size_t flagged = 0;
  for (std::string_view line : lines) {
    unsigned drift = 0;
    if (qm::digest_json_text(line, true, &drift) && drift != 0) ++flagged;
  }
  std::printf(
      "{\"lines\": %zu, \"kept\": %zu, \"flagged\": %zu, \"keep_min\": %.6f, "
      "\"keep_median\": %.6f, \"sha_min\": %.6f, \"sha_median\": %.6f, \"sink\": %u}\n",
      lines.size(), kept, flagged, *std::min_element(keep_times.begin(), keep_times.end()),
      median(keep_times), *std::min_element(sha_times.begin(), sha_times.end()),
      median(sha_times), sink);
  return 0;
}
