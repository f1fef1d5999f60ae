// The floor of a layer scan: every regular file of a directory read whole with read()
// into a buffer its thread reuses, by THREADS threads taking files in turn, and nothing
// else. Prints the best wall time of ROUNDS rounds, in ms; the directory is listed anew
// each round, as a scan lists it.
//
//   read_floor_bench DIR THREADS [ROUNDS]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> regular_files(const std::string& dir) {
  std::vector<std::string> files;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  while (dirent* e = readdir(d)) {
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(std::move(path));
  }
  closedir(d);
  return files;
}

// Reads the file whole into `buffer`; the bytes read.
std::size_t read_whole(const std::string& path, std::vector<char>& buffer) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  std::size_t total = 0;
  if (fstat(fd, &st) == 0) {
    buffer.resize(static_cast<std::size_t>(st.st_size) + 1);
    for (;;) {
      const ssize_t n = read(fd, buffer.data() + total, buffer.size() - total);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
      if (total == buffer.size()) buffer.resize(buffer.size() * 2);
    }
  }
  close(fd);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: read_floor_bench DIR THREADS [ROUNDS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int threads = std::max(1, std::atoi(argv[2]));
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 20;
  std::atomic<std::size_t> sink{0};
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::string> files = regular_files(dir);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      std::vector<char> buffer;
      std::size_t bytes = 0;
      for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
        bytes += read_whole(files[i], buffer);
      }
      sink += bytes;
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();  // the calling thread reads too, as the scans' caller does
    for (std::thread& t : pool) t.join();
    best = std::min(
        best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count());
  }
  std::printf("%.3f\n", best);
  return sink.load() == 1 ? 1 : 0;
}
