// The document-index scan of the show queries, without the Python conversion: for a
// store built by bench_show.py, looks for sets of 1 to many section hashes and prints the
// wall and process CPU time of each scan, so the cost of the prefilter can be read apart
// from the conversion and from the load of the machine.
//
//   show_bench STORE_ROOT HASH_FILE [ROUNDS [AUTHOR...]]
//
// HASH_FILE holds section hashes, one per line. For each AUTHOR, show_by_author is timed
// on its scanning road and on its index road (STORE_ROOT/.qm/index.bin must exist; it is
// moved aside for the scanning road and put back).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "index/show_internal.h"
#include "store/layer_read.h"
#include "store/layout.h"
#include "util/layer_scan.h"

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s STORE_ROOT HASH_FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  std::vector<std::string> all;
  std::ifstream in(argv[2]);
  for (std::string line; std::getline(in, line);) all.push_back(line);

  std::printf("%8s %9s %10s %10s\n", "hashes", "records", "wall ms", "cpu ms");
  {
    // The floor: reading every file of the layer on the pool and nothing else.
    auto files = qm::storage::layer_files(root, qm::storage::kDocumentIndexLayer);
    double best_wall = 1e9;
    double best_cpu = 1e9;
    std::size_t bytes = 0;
    for (int r = 0; r < rounds && files; ++r) {
      const double w0 = wall_seconds();
      const double c0 = cpu_seconds();
      auto sizes = qm::scan::scan_files<std::size_t>(
          *files, [](std::string_view data) { return data.size(); });
      best_cpu = std::min(best_cpu, cpu_seconds() - c0);
      best_wall = std::min(best_wall, wall_seconds() - w0);
      bytes = 0;
      for (std::size_t size : sizes) bytes += size;
    }
    std::printf("%8s %8zuM %10.2f %10.2f\n", "read", bytes >> 20, best_wall * 1e3, best_cpu * 1e3);
  }
  for (std::size_t n :
       {std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{100}, std::size_t{5000}}) {
    if (n > all.size()) break;
    const std::vector<std::string> hashes(all.begin(), all.begin() + static_cast<long>(n));
    double best_wall = 1e9;
    double best_cpu = 1e9;
    std::size_t records = 0;
    for (int r = 0; r < rounds; ++r) {
      const double w0 = wall_seconds();
      const double c0 = cpu_seconds();
      auto found = qm::show::scan_document_index_for_sections(root, hashes);
      best_cpu = std::min(best_cpu, cpu_seconds() - c0);
      best_wall = std::min(best_wall, wall_seconds() - w0);
      records = found ? found->size() : 0;
    }
    std::printf("%8zu %9zu %10.2f %10.2f\n", n, records, best_wall * 1e3, best_cpu * 1e3);
  }

  const std::filesystem::path index_bin = root / ".qm" / "index.bin";
  const std::filesystem::path aside = root / ".qm" / "index.bin.aside";
  for (int a = 4; a < argc; ++a) {
    double wall[2] = {1e9, 1e9};
    double cpu[2] = {1e9, 1e9};
    std::size_t records[2] = {0, 0};
    for (int indexed = 0; indexed < 2; ++indexed) {
      std::filesystem::rename(indexed ? aside : index_bin, indexed ? index_bin : aside);
      for (int r = 0; r < rounds * (indexed ? 4 : 1); ++r) {
        const double w0 = wall_seconds();
        const double c0 = cpu_seconds();
        auto found = qm::show::show_by_author(root, argv[a]);
        cpu[indexed] = std::min(cpu[indexed], cpu_seconds() - c0);
        wall[indexed] = std::min(wall[indexed], wall_seconds() - w0);
        records[indexed] = found ? found->size() : 0;
      }
    }
    std::printf(
        "%s: %zu records; scanning road %.2f ms (cpu %.2f), index road %.2f ms (cpu %.2f): "
        "%.1fx\n",
        argv[a], records[1], wall[0] * 1e3, cpu[0] * 1e3, wall[1] * 1e3, cpu[1] * 1e3,
        wall[0] / wall[1]);
  }
  return 0;
}
