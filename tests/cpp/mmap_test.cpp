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

class Mapping : public qm::testing::TempDirTest {};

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
  if (::access((dir_ / "f").c_str(), R_OK) == 0)
    GTEST_SKIP() << "file modes do not bind this process";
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

TEST_F(Mapping, ReadOnlyMapOfADescriptorOutlivesIt) {
  put(dir_ / "f", std::string("ab\0cd", 5));
  std::optional<qm::MappedFile> map;
  {
    auto file = qm::fs::File(::open((dir_ / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.is_open());
    auto mapped = qm::map_read_only(file.fd(), 5);
    ASSERT_TRUE(mapped);
    map = std::move(*mapped);
  }
  EXPECT_EQ(map->text(), std::string_view("ab\0cd", 5));
  EXPECT_EQ(qm::map_read_only(-1, 4).error().display(), std::strerror(EBADF));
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

}  // namespace
