// The floor of a purge, for bench_purge.py: the two parts no purge can skip, timed alone
// on the same data file and revoked set. (1) The keep flags on the worker pool: the file
// mapped, every line split, canonicalised, hashed and tested. (2) Writing the kept lines through the
// 8192-byte buffer into a temporary file and renaming it onto a scratch target.
//
//   purge_bench <data file> <revoked hashes file, one per line> <scratch dir> <rounds>
//
// Prints one JSON object: best seconds of each part, lines, kept lines, pool threads.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "purge.h"
#include "util/fs.h"
#include "util/lines.h"
#include "util/mmap.h"
#include "util/pool.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "purge_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) die("usage: purge_bench DATA HASHES SCRATCH_DIR ROUNDS");
  const std::filesystem::path data = argv[1];
  const std::filesystem::path hashes = argv[2];
  const std::filesystem::path scratch = argv[3];
  const int rounds = std::atoi(argv[4]);

  qm::purge::RevokedLines revoked;
  auto hash_map = qm::open_mmap(hashes);
  if (!hash_map || !*hash_map) die("cannot read the hashes file");
  qm::for_each_jsonl_line((*hash_map)->text(), [&](std::string_view h) { revoked.insert(h); });

  // Each round maps the file afresh, as a purge does, so its page tables are filled
  // again; the unmapping of the previous round is not timed.
  double flags_best = 1e300;
  qm::purge::KeepFlags flags;
  std::optional<qm::MappedFile> map;
  for (int r = 0; r < rounds; ++r) {
    flags = {};
    map.reset();
    const auto start = Clock::now();
    auto mapped = qm::open_mmap(data);
    if (!mapped || !*mapped) die("cannot map the data file");
    map = std::move(**mapped);
    flags = qm::purge::compute_keep_flags(map->text(), revoked);
    flags_best = std::min(flags_best, seconds_since(start));
  }

  const auto target = scratch / "floor.jsonl";
  const auto temp = qm::purge::purge_temp_path(target);
  double write_best = 1e300;
  std::size_t kept = 0;
  for (int r = 0; r < rounds; ++r) {
    kept = 0;
    const auto start = Clock::now();
    auto written = qm::fs::replace_file_with(
        target,
        [&](qm::fs::BufferedWriter& out) -> qm::Result<void> {
          for (std::size_t i = 0; i < flags.lines.size(); ++i) {
            if (!flags.keep[i]) continue;
            if (auto put = out.write(flags.lines[i]); !put) return put;
            if (auto put = out.write("\n"); !put) return put;
            ++kept;
          }
          return {};
        },
        temp);
    write_best = std::min(write_best, seconds_since(start));
    if (!written) die(written.error().display());
  }
  std::error_code ec;
  std::filesystem::remove(target, ec);

  std::printf(
      "{\"keep_flags\": %.6f, \"write_rename\": %.6f, \"lines\": %zu, \"kept\": %zu, "
      "\"threads\": %zu}\n",
      flags_best, write_best, flags.lines.size(), kept, qm::pool_concurrency());
  return 0;
}
