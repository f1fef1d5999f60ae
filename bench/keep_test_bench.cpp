// The purges' keep test per line and in batches (line_keep_flags, as the purges call it),
// on the calling thread, against SHA-256 of the same lines, in rounds that turn the
// order of the three, over the lines of one data file held in memory. The
// revoked set holds one hash that no line has, so every line is parsed, hashed, checked
// for numbers the float rule may read inexactly and looked up.
//
//   keep_test_bench <data file> <rounds>
//
// Prints one JSON object: lines, lines flagged for drift, and the min and median
// seconds of each side (keep, batch, sha).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "maintain/purge_internal.h"
#include "store/hash.h"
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
  std::vector<double> times[3];  // the keep test line by line, batched, SHA-256
  std::size_t kept = 0;
  std::size_t kept_batch = 0;
  unsigned char sink = 0;
  std::vector<std::uint8_t> flags;
  for (int r = 0; r < rounds; ++r) {
    for (int turn = 0; turn < 3; ++turn) {
      const int side = (turn + r) % 3;  // the order turns every round
      const auto start = Clock::now();
      if (side == 0) {
        kept = 0;
        for (std::string_view line : lines) kept += qm::purge::line_keep_flag(line, revoked);
      } else if (side == 1) {
        // In chunks of lines, as each pool task of the purges takes a block of the file.
        constexpr std::size_t kChunk = 1024;
        kept_batch = 0;
        for (std::size_t at = 0; at < lines.size(); at += kChunk) {
          flags.clear();
          qm::purge::line_keep_flags(
              std::span(lines).subspan(at, std::min(kChunk, lines.size() - at)), revoked, flags);
          for (std::uint8_t f : flags) kept_batch += f;
        }
      } else {
        for (std::string_view line : lines) sink ^= qm::sha256(line)[0];
      }
      times[side].push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  if (kept_batch != kept) {
    std::fprintf(stderr, "the batch keeps %zu lines, line by line %zu\n", kept_batch, kept);
    return 1;
  }
  const std::vector<double>& keep_times = times[0];
  const std::vector<double>& batch_times = times[1];
  const std::vector<double>& sha_times = times[2];
  std::size_t flagged = 0;
  for (std::string_view line : lines) {
    unsigned drift = 0;
    if (qm::digest_json_text(line, true, &drift) && drift != 0) ++flagged;
  }
  std::printf(
      "{\"lines\": %zu, \"kept\": %zu, \"flagged\": %zu, \"keep_min\": %.6f, "
      "\"keep_median\": %.6f, \"batch_min\": %.6f, \"batch_median\": %.6f, "
      "\"sha_min\": %.6f, \"sha_median\": %.6f, \"sink\": %u}\n",
      lines.size(), kept, flagged, *std::min_element(keep_times.begin(), keep_times.end()),
      median(keep_times), *std::min_element(batch_times.begin(), batch_times.end()),
      median(batch_times), *std::min_element(sha_times.begin(), sha_times.end()), median(sha_times),
      sink);
  return 0;
}
