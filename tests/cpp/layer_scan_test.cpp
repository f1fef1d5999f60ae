// The layer scan: results in input order, and how a file that cannot be read counts.
#include "util/layer_scan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.h"

namespace {

namespace stdfs = std::filesystem;

// This fixture only reuses the temporary directory and its put helper.
class LayerScan : public qm::testing::TempDirTest {};

// Files 0 to 49 hold 0 to 49 bytes, and the callback returns size plus 1. A readable file
// therefore never yields 0, which sets it apart from the 0 expected for a file that was skipped.
TEST_F(LayerScan, ScanFilesKeepsInputOrderAndSkipsUnreadableFiles) {
  std::vector<stdfs::path> files;
  for (int i = 0; i < 50; ++i) {
    const auto p = dir_ / std::to_string(i);
    put(p, std::string(static_cast<std::size_t>(i), 'x'));
    files.push_back(p);
  }
  files.push_back(dir_ / "missing");
  // Reading a directory fails, so this entry must be skipped like the missing file.
  files.push_back(dir_);  // a directory cannot be read
  const std::vector<int> sizes = qm::scan::scan_files<int>(
      files, [](std::string_view bytes) { return static_cast<int>(bytes.size()) + 1; });
  ASSERT_EQ(sizes.size(), 52u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(sizes[static_cast<std::size_t>(i)], i + 1);
  EXPECT_EQ(sizes[50], 0);
  EXPECT_EQ(sizes[51], 0);
}

// Unlike scan_files, a missing file here counts as seen with empty bytes. The callback then gives
// 0 + 1 = 1 for it.
TEST_F(LayerScan, ScanFilesOrFailReadsMissingFilesAsEmptyAndFailsOnUnreadableOnes) {
  std::vector<stdfs::path> files;
  for (int i = 0; i < 20; ++i) {
    const auto p = dir_ / std::to_string(i);
    put(p, std::string(static_cast<std::size_t>(i), 'x'));
    files.push_back(p);
  }
  files.push_back(dir_ / "missing");
  const auto size_of = [](std::string_view bytes) { return static_cast<int>(bytes.size()) + 1; };
  qm::Result<std::vector<int>> sizes = qm::scan::scan_files_or_fail<int>(files, size_of);
  ASSERT_TRUE(sizes);
  ASSERT_EQ(sizes->size(), 21u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ((*sizes)[static_cast<std::size_t>(i)], i + 1);
  EXPECT_EQ((*sizes)[20], 1);  // the missing file was seen, as empty

  // The directory is placed among readable files at index 5, and one unreadable entry fails the
  // whole scan.
  files.insert(files.begin() + 5, dir_);  // a directory cannot be read
  qm::Result<std::vector<int>> failed = qm::scan::scan_files_or_fail<int>(files, size_of);
  ASSERT_FALSE(failed);
  // The failure carries the system's EISDIR text and no partial vector.
  EXPECT_EQ(failed.error().display(), std::strerror(EISDIR));
}

}  // namespace
