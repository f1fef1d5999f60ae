#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

#include "util/fs.h"
#include "util/mmap.h"
#include "util/pool.h"

namespace {

namespace stdfs = std::filesystem;

// A fresh directory per test, removed afterwards.
class TempDir : public qm::testing::TempDirTest {
 protected:
  // A file, a directory, a link to each and a link to nothing.
  void put_every_kind() {
    put(dir_ / "file", "x");
    stdfs::create_directory(dir_ / "sub");
    stdfs::create_symlink(dir_ / "file", dir_ / "to_file");
    stdfs::create_symlink(dir_ / "sub", dir_ / "to_sub");
    stdfs::create_symlink(dir_ / "gone", dir_ / "dangling");
  }
};

using FileOps = TempDir;
using DirListing = TempDir;
using Mapping = TempDir;

TEST_F(FileOps, AppendCreatesAndAppendsAfterExistingContent) {
  const auto p = dir_ / "f";
  ASSERT_TRUE(qm::fs::append_line(p, "one\n"));
  ASSERT_TRUE(qm::fs::append_line(p, "two\n"));
  EXPECT_EQ(slurp(p), "one\ntwo\n");
}

TEST_F(FileOps, AppendLandsAfterWritesMadeThroughAnotherDescriptor) {
  const auto p = dir_ / "f";
  auto held = qm::fs::open_append(p);
  ASSERT_TRUE(held);
  ASSERT_TRUE(qm::fs::append_line(p, "a\n"));
  ASSERT_TRUE(held->write_all("b\n"));
  ASSERT_TRUE(qm::fs::append_line(p, "c\n"));
  EXPECT_EQ(slurp(p), "a\nb\nc\n");
}

TEST_F(FileOps, OpenFailuresCarryTheSystemMessageAlone) {
  const auto missing = dir_ / "no" / "f";
  auto r = qm::fs::append_line(missing, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), std::strerror(ENOENT));
  EXPECT_EQ(r.error().chain().size(), 1u);
  EXPECT_FALSE(stdfs::exists(dir_ / "no"));
  EXPECT_EQ(qm::fs::open_read(missing).error().display(), std::strerror(ENOENT));
  EXPECT_EQ(qm::fs::write_file(missing, "x").error().display(), std::strerror(ENOENT));
}

TEST_F(FileOps, WriteFileTruncates) {
  const auto p = dir_ / "f";
  put(p, "a much longer earlier content");
  ASSERT_TRUE(qm::fs::write_file(p, "short"));
  EXPECT_EQ(slurp(p), "short");
  ASSERT_TRUE(qm::fs::write_file(p, ""));
  EXPECT_EQ(slurp(p), "");
}

TEST_F(FileOps, FileMovesKeepOneOwner) {
  auto opened = qm::fs::open_append(dir_ / "f");
  ASSERT_TRUE(opened);
  qm::fs::File a = std::move(*opened);
  const int fd = a.fd();
  qm::fs::File b = std::move(a);
  EXPECT_FALSE(a.is_open());
  EXPECT_EQ(b.fd(), fd);
  qm::fs::File c;
  c = std::move(b);
  EXPECT_EQ(c.fd(), fd);
  EXPECT_FALSE(b.is_open());
}

TEST_F(FileOps, KindTestsFollowLinks) {
  put_every_kind();
  EXPECT_TRUE(qm::fs::is_regular(dir_ / "file"));
  EXPECT_TRUE(qm::fs::is_regular(dir_ / "to_file"));
  EXPECT_FALSE(qm::fs::is_regular(dir_ / "sub"));
  EXPECT_TRUE(qm::fs::is_dir(dir_ / "to_sub"));
  EXPECT_FALSE(qm::fs::is_dir(dir_ / "file"));
  EXPECT_FALSE(qm::fs::exists(dir_ / "dangling"));
  EXPECT_FALSE(qm::fs::is_regular(dir_ / "dangling"));
  EXPECT_TRUE(qm::fs::exists(dir_ / "sub"));
}

TEST_F(FileOps, SizeAndMtime) {
  put(dir_ / "f", "12345");
  EXPECT_EQ(*qm::fs::file_size(dir_ / "f"), 5u);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "f").c_str(), times, 0), 0);
  EXPECT_EQ(*qm::fs::mtime(dir_ / "f"), 1'700'000'000'123'456'789LL);
  EXPECT_EQ(qm::fs::mtime(dir_ / "gone").error().display(), std::strerror(ENOENT));
  EXPECT_EQ(qm::fs::file_size(dir_ / "gone").error().display(), std::strerror(ENOENT));
}

TEST_F(FileOps, CreateDirsMakesParentsAndAcceptsExisting) {
  const auto deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(qm::fs::create_dirs(deep));
  EXPECT_TRUE(stdfs::is_directory(deep));
  EXPECT_TRUE(qm::fs::create_dirs(deep));
  EXPECT_TRUE(qm::fs::create_dirs(dir_ / "a" / "b" / "d" / ""));
  EXPECT_TRUE(stdfs::is_directory(dir_ / "a" / "b" / "d"));
}

TEST_F(FileOps, CreateDirsRefusesAFileInTheWay) {
  put(dir_ / "file", "x");
  auto under = qm::fs::create_dirs(dir_ / "file" / "x" / "y");
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().display(), std::strerror(ENOTDIR));
  auto at = qm::fs::create_dirs(dir_ / "file");
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().display(), std::strerror(EEXIST));
}

TEST_F(FileOps, RenameReplacesAndRemoveDeletes) {
  put(dir_ / "new", "new");
  put(dir_ / "old", "old");
  ASSERT_TRUE(qm::fs::rename_replace(dir_ / "new", dir_ / "old"));
  EXPECT_EQ(slurp(dir_ / "old"), "new");
  EXPECT_FALSE(stdfs::exists(dir_ / "new"));
  ASSERT_TRUE(qm::fs::remove_file(dir_ / "old"));
  EXPECT_FALSE(stdfs::exists(dir_ / "old"));
  EXPECT_EQ(qm::fs::remove_file(dir_ / "old").error().display(), std::strerror(ENOENT));
  EXPECT_EQ(qm::fs::rename_replace(dir_ / "x", dir_ / "y").error().display(),
            std::strerror(ENOENT));
}

TEST_F(FileOps, RemoveTreeRemovesEverything) {
  stdfs::create_directories(dir_ / "t" / "u");
  put(dir_ / "t" / "u" / "f", "x");
  ASSERT_TRUE(qm::fs::remove_tree(dir_ / "t"));
  EXPECT_FALSE(stdfs::exists(dir_ / "t"));
  EXPECT_TRUE(qm::fs::remove_tree(dir_ / "t"));  // nothing left to remove is fine
}

TEST_F(DirListing, ListsEveryEntryOnceWithoutDotEntries) {
  std::set<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'f');
    put(dir_ / name, "x");
    expected.insert(name);
  }
  stdfs::create_directory(dir_ / "sub");
  expected.insert("sub");
  auto listing = qm::fs::list_dir(dir_);
  ASSERT_TRUE(listing);
  std::set<std::string> names;
  for (const auto& e : *listing) {
    names.insert(e.name);
    EXPECT_EQ(e.path, dir_ / e.name);
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(listing->size(), expected.size());
}

TEST_F(DirListing, KeepsTheSystemOrder) {
  for (const char* n : {"zz", "ab", "m", "AB", "0"}) put(dir_ / n, "x");
  std::vector<std::string> system_order;
  for (const auto& e : stdfs::directory_iterator(dir_)) {
    system_order.push_back(e.path().filename().string());
  }
  auto listing = qm::fs::list_dir(dir_);
  ASSERT_TRUE(listing);
  std::vector<std::string> ours;
  for (const auto& e : *listing) ours.push_back(e.name);
  EXPECT_EQ(ours, system_order);
}

TEST_F(DirListing, InvalidUtf8NamesBecomeReplacementCharacters) {
  // "a", a lone continuation byte, "b", a truncated three-byte sequence, then a
  // surrogate encoding (never valid UTF-8).
  const std::string raw = "a\x80" "b\xE2\x82" "\xED\xA0\x80";
  put(dir_ / raw, "content");
  auto listing = qm::fs::list_dir(dir_);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1u);
  const auto& e = (*listing)[0];
  EXPECT_EQ(e.name, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // The path keeps the raw bytes, so the file still opens.
  EXPECT_EQ(slurp(e.path), "content");
}

TEST_F(DirListing, ValidMultiByteNamesAreKept) {
  const std::string name = "\xC3\xA9t\xE2\x82\xAC\xF0\x9F\x98\x80";  // é t € and an emoji
  put(dir_ / name, "x");
  auto listing = qm::fs::list_dir(dir_);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ((*listing)[0].name, name);
}

TEST_F(DirListing, RegularFilesAreTheFilesAndLinksToFiles) {
  // What the listing tells of each entry must agree with what the entry is: a link
  // is judged by what it names, a dangling one is no file.
  put_every_kind();
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const std::map<std::string, bool> expected = {{"file", true},    {"sub", false},
                                                {"to_file", true}, {"to_sub", false},
                                                {"dangling", false}, {"fifo", false}};
  auto listing = qm::fs::list_dir(dir_);
  ASSERT_TRUE(listing);
  std::map<std::string, bool> regular;
  for (const auto& e : *listing) {
    regular[e.name] = qm::fs::is_regular(e);
    EXPECT_EQ(qm::fs::is_regular(e), qm::fs::is_regular(e.path)) << e.name;
    // A listing that does not tell leaves it to the file.
    qm::fs::DirEntry untold = e;
    untold.kind = qm::fs::DirEntry::Kind::kUnknown;
    EXPECT_EQ(qm::fs::is_regular(untold), regular[e.name]) << e.name;
  }
  EXPECT_EQ(regular, expected);
}

TEST_F(DirListing, MissingDirectoryAndFileFail) {
  EXPECT_EQ(qm::fs::list_dir(dir_ / "gone").error().display(), std::strerror(ENOENT));
  put(dir_ / "f", "x");
  EXPECT_EQ(qm::fs::list_dir(dir_ / "f").error().display(), std::strerror(ENOTDIR));
}

TEST_F(Mapping, MissingAndEmptyFilesAreAbsent) {
  auto missing = qm::open_mmap(dir_ / "gone");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  put(dir_ / "empty", "");
  auto empty = qm::open_mmap(dir_ / "empty");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
}

TEST_F(Mapping, MapsTheWholeFileAndOutlivesMoves) {
  put(dir_ / "f", std::string("ab\0cd", 5));
  auto mapped = qm::open_mmap(dir_ / "f");
  ASSERT_TRUE(mapped && mapped->has_value());
  qm::MappedFile m = std::move(**mapped);
  EXPECT_EQ(m.size(), 5u);
  EXPECT_EQ(m.text(), std::string_view("ab\0cd", 5));
  EXPECT_EQ(m.bytes().size(), 5u);
  qm::MappedFile other = std::move(m);
  EXPECT_EQ(other.text(), std::string_view("ab\0cd", 5));
  EXPECT_EQ(m.size(), 0u);
}

TEST_F(Mapping, ADirectoryFailsWithTheSystemMessage) {
  auto r = qm::open_mmap(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), std::strerror(EISDIR));
}

TEST_F(Mapping, AnUnreadableFileFails) {
  put(dir_ / "f", "x");
  stdfs::permissions(dir_ / "f", stdfs::perms::none);
  // Root that may override file modes reads it anyway; scripts/test.sh drops that
  // capability, so this runs under CI as well.
  if (::access((dir_ / "f").c_str(), R_OK) == 0) GTEST_SKIP() << "file modes do not bind this process";
  auto r = qm::open_mmap(dir_ / "f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), std::strerror(EACCES));
}

TEST_F(Mapping, AFifoOrADeviceIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  for (const stdfs::path& special : {dir_ / "fifo", stdfs::path("/dev/zero")}) {
    auto r = qm::open_mmap(special);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), special.string() + " is not a regular file");
  }
}

TEST_F(Mapping, WritableMapFlushesChangesToTheFile) {
  put(dir_ / "f", "0000");
  auto file = qm::fs::File(::open((dir_ / "f").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(file.is_open());
  auto map = qm::map_writable(file.fd(), 4);
  ASSERT_TRUE(map);
  map->bytes()[1] = std::byte{'1'};
  map->bytes()[3] = std::byte{'1'};
  ASSERT_TRUE(map->flush());
  EXPECT_EQ(slurp(dir_ / "f"), "0101");
  EXPECT_EQ(qm::map_writable(-1, 4).error().display(), std::strerror(EBADF));
}

TEST(Pool, ResultsComeInInputOrder) {
  constexpr std::size_t n = 10'000;
  // Uneven work makes tasks finish out of order.
  auto out = qm::parallel_map<std::size_t>(n, [](std::size_t i) {
    volatile std::size_t spin = 0;
    for (std::size_t k = 0; k < (i % 97) * 50; ++k) spin = spin + k;
    return i * i;
  });
  ASSERT_EQ(out.size(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], i * i) << i;
}

TEST(Pool, RunsEveryIndexExactlyOnce) {
  constexpr std::size_t n = 5'000;
  std::vector<std::atomic<int>> hits(n);
  qm::parallel_for(n, [&](std::size_t i) { hits[i].fetch_add(1); });
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
}

TEST(Pool, EmptyAndSingleRanges) {
  EXPECT_TRUE(qm::parallel_map<int>(0, [](std::size_t) { return 1; }).empty());
  EXPECT_EQ(qm::parallel_map<int>(1, [](std::size_t i) { return int(i) + 7; }),
            std::vector<int>{7});
}

TEST(Pool, UsesWorkerThreadsWhenTheMachineHasThem) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core";
  EXPECT_GE(qm::pool_concurrency(), 2u);
  std::mutex guard;  // guards `threads`
  std::set<std::thread::id> threads;
  qm::parallel_for(256, [&](std::size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(guard);
    threads.insert(std::this_thread::get_id());
  });
  EXPECT_GE(threads.size(), 2u);
}

// The distinct threads that serve one parallel_for of slow tasks.
std::size_t threads_serving_a_scan() {
  std::mutex guard;  // guards `threads`
  std::set<std::thread::id> threads;
  qm::parallel_for(512, [&](std::size_t) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    std::lock_guard lock(guard);
    threads.insert(std::this_thread::get_id());
  });
  return threads.size();
}

TEST(Pool, AForkedChildRunsWithAllItsThreads) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core";
  ASSERT_GE(threads_serving_a_scan(), 2u);  // the parent's pool exists before the fork
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The exit status carries the count (capped) back to the parent.
    const std::size_t n = threads_serving_a_scan();
    ::_exit(static_cast<int>(n > 100 ? 100 : n));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_GE(WEXITSTATUS(status), 2);
  // The parent's own pool is made anew after the fork and serves with all its threads.
  EXPECT_GE(threads_serving_a_scan(), 2u);
}

TEST(Pool, ConcurrentCallersFromSeveralThreads) {
  std::vector<std::thread> callers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      auto out = qm::parallel_map<std::size_t>(
          1000, [t](std::size_t i) { return i + static_cast<std::size_t>(t) * 1000; });
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] != i + static_cast<std::size_t>(t) * 1000) bad.fetch_add(1);
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
