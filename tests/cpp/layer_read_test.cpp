// The whole-layer readers: which files of a layer each takes, and how they fail.
#include "store/layer_read.h"
#include "store/layer_read_internal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "store_dir.h"

namespace {

namespace stdfs = std::filesystem;
using qm::testing::StorageDir;
using Strs = std::vector<std::string>;

// The layer holds the regular files ab, AB, abc, a and zz, plus a subdirectory cd with its own
// file. read_layer is expected to take all five top-level files and never descend into cd.
// shard_iterate_all takes only the two-character hex names, in either letter case.
TEST_F(StorageDir, ReadLayerTakesEveryRegularFileShardIterateAllOnlyHexNames) {
  const auto layer = dir_ / ".qm" / "sections";
  stdfs::create_directories(layer / "cd");
  put(layer / "cd" / "ab", "\"inside cd\"\n");
  for (const char* name : {"ab", "AB", "abc", "a", "zz"}) {
    std::string line = "\"";
    line.append(name).append("\"\n");
    put(layer / name, line);
  }
  // Listing order is the system's: compare as sets of texts per file.
  auto all = qm::storage::read_layer(dir_, "sections");
  // Each file holds one JSON string naming the file, so the sorted texts show which files were
  // read.
  ASSERT_TRUE(all);
  auto got = texts(*all);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Strs{"\"AB\"", "\"a\"", "\"ab\"", "\"abc\"", "\"zz\""}));
  auto shards = qm::storage::shard_iterate_all(dir_, "sections");
  ASSERT_TRUE(shards);
  got = texts(*shards);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Strs{"\"AB\"", "\"ab\""}));
}

TEST_F(StorageDir, LayerReadersOnMissingLayersAndFiles) {
  // A layer directory that does not exist reads as empty and not as an error.
  EXPECT_TRUE(qm::storage::read_layer(dir_, "authors")->empty());
  stdfs::create_directories(dir_ / ".qm");
  // Here .qm/log is a regular file where a layer directory is expected, and both readers still
  // return an empty success.
  put(dir_ / ".qm" / "log", "x\n");
  EXPECT_TRUE(qm::storage::read_layer(dir_, "log")->empty());
  EXPECT_TRUE(qm::storage::shard_iterate_all(dir_, "log")->empty());
}

TEST_F(StorageDir, LayerReadersStopAtTheFirstUnreadableFile) {
  const auto layer = dir_ / ".qm" / "authors";
  stdfs::create_directories(layer);
  put(layer / "00", "1\n");
  // With every mode bit removed the file cannot be opened, unless the process may override modes.
  stdfs::permissions(layer / "00", stdfs::perms::none);
  // Root that may override file modes reads it anyway; scripts/test.sh drops that
  // capability, so this runs under CI as well.
  if (::access((layer / "00").c_str(), R_OK) == 0)
    GTEST_SKIP() << "file modes do not bind this process";
  auto r = qm::storage::read_layer(dir_, "authors");
  ASSERT_FALSE(r);
  // The whole read fails with the system's EACCES text and no partial result.
  EXPECT_EQ(r.error().display(), std::strerror(EACCES));
}

// list_files keeps the regular files and the symlink to one of them, and drops the subdirectory
// and the dangling link. The expected names are taken from the listing itself, so the order kept
// must be the listing's own.
TEST_F(StorageDir, ListFilesKeepsRegularFilesInListingOrder) {
  put(dir_ / "f1", "x");
  put(dir_ / "f2", "x");
  stdfs::create_directory(dir_ / "sub");
  stdfs::create_symlink(dir_ / "f1", dir_ / "link");
  stdfs::create_symlink(dir_ / "gone", dir_ / "dangling");
  auto listing = qm::fs::list_dir(dir_);
  ASSERT_TRUE(listing);
  std::vector<std::string> expected;
  for (const auto& e : *listing) {
    if (e.name == "f1" || e.name == "f2" || e.name == "link") expected.push_back(e.name);
  }
  std::vector<std::string> kept;
  for (const auto& e : qm::storage::list_files(*listing)) kept.push_back(e.name);
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(kept.size(), 3u);
}

}  // namespace
