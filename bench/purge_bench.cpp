// A purge against its floor, for bench_purge.py, in one process and in alternating
// rounds, so that both see the same machine. Each round:
//   purge  - purge_revoked end to end on a fresh copy of the store and the data file
//            (sets, map, keep flags, archive, temporary file, rename, log);
//   floor  - the two parts no purge can skip, on the same bytes and revoked set: (1) the
//            keep flags on the worker pool (file mapped afresh, every line split,
//            canonicalised, hashed and tested), (2) the kept lines written through the
//            8192-byte buffer into a temporary file renamed over a file of the data
//            file's size.
// The copies are made, and flushed to disk, before each timed part.
//
//   purge_bench <data file> <revoked hashes, one per line> <store> <scratch dir> <rounds>
//
// Prints one JSON object: the best seconds of each part, lines, kept lines, pool threads.
#include <unistd.h>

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

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "purge_bench: %s\n", what.c_str());
  std::exit(1);
}

void copy_fresh(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  stdfs::remove_all(to, ec);
  stdfs::copy(from, to, stdfs::copy_options::recursive, ec);
  if (ec) die("copying " + from.string() + ": " + ec.message());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) die("usage: purge_bench DATA HASHES STORE SCRATCH_DIR ROUNDS");
  const stdfs::path source = argv[1];
  const stdfs::path hashes = argv[2];
  const stdfs::path store_template = argv[3];
  const stdfs::path scratch = argv[4];
  const int rounds = std::atoi(argv[5]);

  qm::purge::RevokedLines revoked;
  auto hash_map = qm::open_mmap(hashes);
  if (!hash_map || !*hash_map) die("cannot read the hashes file");
  qm::for_each_jsonl_line((*hash_map)->text(), [&](std::string_view h) { revoked.insert(h); });

  const stdfs::path store = scratch / "store";
  const stdfs::path data = scratch / "data.jsonl";
  const stdfs::path target = scratch / "floor.jsonl";
  const stdfs::path temp = qm::purge::purge_temp_path(target);
  double purge_best = 1e300, flags_best = 1e300, write_best = 1e300;
  std::size_t lines = 0, kept = 0;
  for (int r = 0; r < rounds; ++r) {
    copy_fresh(store_template, store);
    copy_fresh(source, data);
    ::sync();
    auto start = Clock::now();
    auto purged = qm::purge::purge_revoked(store, data.string(), false);
    purge_best = std::min(purge_best, seconds_since(start));
    if (!purged) die(purged.error().display());

    start = Clock::now();
    std::optional<qm::MappedFile> map;
    auto mapped = qm::open_mmap(source);
    if (!mapped || !*mapped) die("cannot map the data file");
    map = std::move(**mapped);
    qm::purge::KeepFlags flags = qm::purge::compute_keep_flags(map->text(), revoked);
    flags_best = std::min(flags_best, seconds_since(start));
    lines = flags.lines.size();

    copy_fresh(source, target);
    ::sync();
    kept = 0;
    start = Clock::now();
    auto written = qm::fs::replace_file_with(
        target,
        [&](qm::fs::BufferedWriter& out) -> qm::Result<void> {
          auto written_lines = qm::purge::write_kept_lines(flags, out);
          if (!written_lines) return std::unexpected(written_lines.error());
          kept = *written_lines;
          flags = {};
          map.reset();
          return {};
        },
        temp);
    write_best = std::min(write_best, seconds_since(start));
    if (!written) die(written.error().display());
  }
  std::error_code ec;
  stdfs::remove(target, ec);

  std::printf(
      "{\"purge\": %.6f, \"keep_flags\": %.6f, \"write_rename\": %.6f, \"lines\": %zu, "
      "\"kept\": %zu, \"threads\": %zu}\n",
      purge_best, flags_best, write_best, lines, kept, qm::pool_concurrency());
  return 0;
}
