// Read-only maps of whole files, absent for a missing or empty file, the read-only map of
// an open descriptor, and the writable map whose changes reach the file.
#include "util/mmap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "temp_dir.h"
#include "util/fs.h"

namespace {

namespace stdfs = std::filesystem;

// This fixture only reuses the temporary directory and its helpers.
class Mapping : public qm::testing::TempDirTest {};

// A missing file and an empty file both succeed with no map, so callers see a single absent case
// for "nothing to read".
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
  // The content holds a NUL at index 2, so it is compared as a view of explicit length 5.
  put(dir_ / "f", std::string("ab\0cd", 5));
  auto mapped = qm::open_mmap(dir_ / "f");
  ASSERT_TRUE(mapped && mapped->has_value());
  qm::MappedFile m = std::move(**mapped);
  EXPECT_EQ(m.size(), 5u);
  EXPECT_EQ(m.text(), std::string_view("ab\0cd", 5));
  EXPECT_EQ(m.bytes().size(), 5u);
  qm::MappedFile other = std::move(m);
  EXPECT_EQ(other.text(), std::string_view("ab\0cd", 5));
  // The moved-from map reports size 0, while the one moved into still sees the bytes.
  EXPECT_EQ(m.size(), 0u);
}

TEST_F(Mapping, ADirectoryFailsWithTheSystemMessage) {
  auto r = qm::open_mmap(dir_);
  ASSERT_FALSE(r);
  // The error is the system's EISDIR text, with no context added.
  EXPECT_EQ(r.error().display(), std::strerror(EISDIR));
}

TEST_F(Mapping, AnUnreadableFileFails) {
  put(dir_ / "f", "x");
  // With all modes removed the open should fail. The check below skips the test when the process
  // can still read the file.
  stdfs::permissions(dir_ / "f", stdfs::perms::none);
  // Root that may override file modes reads it anyway; scripts/test.sh drops that
  // capability, so this runs under CI as well.
  if (::access((dir_ / "f").c_str(), R_OK) == 0)
    GTEST_SKIP() << "file modes do not bind this process";
  auto r = qm::open_mmap(dir_ / "f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), std::strerror(EACCES));
}

TEST_F(Mapping, AFifoOrADeviceIsRefusedWithoutBlocking) {
  // POSIX opening a FIFO for reading blocks until a writer appears, so if this test finishes it
  // shows that the FIFO and /dev/zero are refused without waiting.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  for (const stdfs::path& special : {dir_ / "fifo", stdfs::path("/dev/zero")}) {
    auto r = qm::open_mmap(special);
    ASSERT_FALSE(r);
    // The message names the path followed by "is not a regular file".
    EXPECT_EQ(r.error().display(), special.string() + " is not a regular file");
  }
}

TEST_F(Mapping, ReadOnlyMapOfADescriptorOutlivesIt) {
  put(dir_ / "f", std::string("ab\0cd", 5));
  std::optional<qm::MappedFile> map;
  {
    auto file = qm::fs::File(::open((dir_ / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.is_open());
    auto mapped = qm::map_read_only(file.fd(), 5);
    ASSERT_TRUE(mapped);
    // The map is kept after the File closes at the end of this scope, and it must still read the
    // same 5 bytes.
    map = std::move(*mapped);
  }
  EXPECT_EQ(map->text(), std::string_view("ab\0cd", 5));
  // An invalid descriptor fails with the EBADF text.
  EXPECT_EQ(qm::map_read_only(-1, 4).error().display(), std::strerror(EBADF));
}

TEST_F(Mapping, WritableMapFlushesChangesToTheFile) {
  put(dir_ / "f", "0000");
  auto file = qm::fs::File(::open((dir_ / "f").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(file.is_open());
  auto map = qm::map_writable(file.fd(), 4);
  ASSERT_TRUE(map);
  // Bytes 1 and 3 are changed through the map, and after flush the file itself reads "0101".
  map->bytes()[1] = std::byte{'1'};
  map->bytes()[3] = std::byte{'1'};
  ASSERT_TRUE(map->flush());
  EXPECT_EQ(slurp(dir_ / "f"), "0101");
  EXPECT_EQ(qm::map_writable(-1, 4).error().display(), std::strerror(EBADF));
}

// The random-access map as the binary indexes open it: the open's error named by the
// caller, files shorter than the caller's least size refused before any map is made.
class RandomMapping : public Mapping {
 protected:
  // The least size is inclusive: a file of exactly 4 bytes is mapped.
  static constexpr std::size_t kLeast = 4;

  // The first callback presents an open failure with "opening <path>" as context and passes a
  // successful open through unchanged. The second builds the too-short error as "short: <size>".
  static qm::Result<std::optional<qm::MappedFile>> open(const stdfs::path& path) {
    return qm::open_mmap_random(
        path, kLeast,
        [](qm::Result<qm::fs::File> opened, const stdfs::path& p) -> qm::Result<qm::fs::File> {
          if (!opened) return std::unexpected(qm::context(opened.error(), "opening " + p.string()));
          return opened;
        },
        [](std::uint64_t size) { return qm::OpError("short: " + std::to_string(size)); });
  }
};

// A 5-byte file and a 4-byte file are both mapped whole, not cut to the least size.
TEST_F(RandomMapping, MapsAFileOfAtLeastTheLeastSizeWhole) {
  put(dir_ / "f", std::string("ab\0cd", 5));
  auto mapped = open(dir_ / "f");
  ASSERT_TRUE(mapped && mapped->has_value());
  EXPECT_EQ((*mapped)->text(), std::string_view("ab\0cd", 5));
  put(dir_ / "least", "abcd");
  auto least = open(dir_ / "least");
  ASSERT_TRUE(least && least->has_value());
  EXPECT_EQ((*least)->size(), kLeast);
}

// A missing file, a dangling symlink, and a path below a regular file all succeed with no map, as
// nothing there can be looked at.
TEST_F(RandomMapping, OnlyWhatCannotBeLookedAtIsAbsent) {
  put(dir_ / "file", "abcd");
  stdfs::create_symlink(dir_ / "gone", dir_ / "dangling");
  for (const stdfs::path& path : {dir_ / "gone", dir_ / "dangling", dir_ / "file" / "x"}) {
    auto r = open(path);
    ASSERT_TRUE(r) << path;
    EXPECT_FALSE(r->has_value()) << path;
  }
}

// Files of 0 and 3 bytes fall under the least size of 4. The FIFO is reported with size 0, so it
// is refused as short without blocking.
TEST_F(RandomMapping, ShortFilesAndFifosAreTooSmallWithoutBlocking) {
  put(dir_ / "empty", "");
  put(dir_ / "short", "abc");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    const char* error;
  } cases[] = {{"empty", "short: 0"}, {"short", "short: 3"}, {"fifo", "short: 0"}};
  for (const auto& c : cases) {
    auto r = open(dir_ / c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
  }
}

// A directory's measured size depends on the file system. If it is under 4 it is refused as short,
// otherwise the map itself fails.
TEST_F(RandomMapping, ADirectoryIsMeasuredThenFailsToMap) {
  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  auto r = open(dir_);
  ASSERT_FALSE(r);
  // How large a directory measures depends on the file system.
  if (static_cast<std::uint64_t>(st.st_size) < kLeast) {
    EXPECT_EQ(r.error().display(), "short: " + std::to_string(st.st_size));
  } else {
    EXPECT_EQ(r.error().display(), std::strerror(ENODEV));
    // The map failure holds only the system's ENODEV text. The opener added no context, because
    // the open itself succeeded.
    EXPECT_EQ(r.error().chain().size(), 1u);
  }
}

TEST_F(RandomMapping, AnOpenFailureIsTheOneTheCallerPresents) {
  put(dir_ / "f", "abcd");
  stdfs::permissions(dir_ / "f", stdfs::perms::none);
  if (::access((dir_ / "f").c_str(), R_OK) == 0)
    GTEST_SKIP() << "file modes do not bind this process";
  auto r = open(dir_ / "f");
  ASSERT_FALSE(r);
  // What is displayed is the caller's context, "opening <path>", while the first entry of the
  // chain keeps the underlying EACCES text.
  EXPECT_EQ(r.error().display(), "opening " + (dir_ / "f").string());
  EXPECT_EQ(r.error().chain().front(), std::strerror(EACCES));
}

}  // namespace
