#include "store/storage.h"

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

#include "json/writer.h"
#include "temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
using qm::json::JsonValue;

class StorageDir : public qm::testing::TempDirTest {
 protected:
  static std::vector<std::string> texts(const std::vector<JsonValue>& values) {
    std::vector<std::string> out;
    for (const auto& v : values) out.push_back(qm::json::to_text(v));
    return out;
  }
};

using Strs = std::vector<std::string>;
using Views = std::vector<std::string_view>;

// --- the line rule ---------------------------------------------------------------------

TEST(CollectLines, MixedLineEndsAndEmptyPieces) {
  const std::string_view data = "a\n\n\r\n{}\r\n[1]";
  EXPECT_EQ(qm::storage::collect_lines(data), (Views{"a", "{}", "[1]"}));
}

TEST(CollectLines, DropsOneCarriageReturnOnly) {
  EXPECT_EQ(qm::storage::collect_lines("x\r\r\n\r\ny\r"), (Views{"x\r", "y"}));
  EXPECT_EQ(qm::storage::collect_lines("a\rb\n"), (Views{"a\rb"}));
}

TEST(CollectLines, EmptyInputs) {
  for (std::string_view data : {"", "\n", "\n\n\n", "\r", "\r\n\r\n"}) {
    EXPECT_TRUE(qm::storage::collect_lines(data).empty()) << data;
  }
}

TEST(CollectLines, LinesAreViewsIntoTheBuffer) {
  const std::string data = "ab\ncd";
  const auto lines = qm::storage::collect_lines(data);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].data(), data.data());
  EXPECT_EQ(lines[1].data(), data.data() + 3);
}

// --- shard names -----------------------------------------------------------------------

TEST(ShardName, AcceptedKeys) {
  struct Case {
    std::string_view key, name;
  } cases[] = {
      {"ab12", "ab"}, {"AB", "AB"}, {"\xC3\xA9z", "\xC3\xA9"}, {".x", ".x"}, {"a.", "a."},
      {"x.", "x."},   {"  ", "  "},
  };
  for (const auto& c : cases) {
    auto name = qm::storage::shard_name(c.key);
    ASSERT_TRUE(name) << c.key;
    EXPECT_EQ(*name, c.name);
  }
}

TEST(ShardName, RefusedKeysShareOneMessage) {
  const std::string_view keys[] = {
      "",
      "a",
      "a\xC3\xA9",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",
      "/etc/x",
      "a/b",
      "\\\\server",
      "a\\",
      "..",
      "../up",
      std::string_view("\0a", 2),
      std::string_view("a\0", 2),
  };
  for (auto key : keys) {
    auto name = qm::storage::shard_name(key);
    ASSERT_FALSE(name) << key;
    EXPECT_EQ(name.error().display(), "key '" + std::string(key) + "' has no valid shard name");
  }
}

TEST(ShardPath, JoinsRootDataDirLayerAndShard) {
  auto p = qm::storage::shard_path("some/root", "authors", "3fabc");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->string(), "some/root/.qm/authors/3f");
  EXPECT_FALSE(qm::storage::shard_path("r", "authors", "/etc/passwd"));
}

// --- readers ---------------------------------------------------------------------------

TEST_F(StorageDir, FilteredReadParsesOnlyLinesHoldingAPattern) {
  const auto p = dir_ / "f";
  put(p,
      "{\"k\":\"p1\"}\n"
      "{\"k\":\"p2\"}\n"
      "{\"k\":\"none\"}\n"
      "p1 not json p2\n"
      "[\"p2\",\"p1\"]\r\n");
  auto both = qm::storage::jsonl_read_filtered(p, {"p1", "p2"});
  ASSERT_TRUE(both);
  EXPECT_EQ(texts(*both), (Strs{"{\"k\":\"p1\"}", "{\"k\":\"p2\"}", "[\"p2\",\"p1\"]"}));
  auto second = qm::storage::jsonl_read_filtered(p, {"p2"});
  ASSERT_TRUE(second);
  EXPECT_EQ(texts(*second), (Strs{"{\"k\":\"p2\"}", "[\"p2\",\"p1\"]"}));
  auto none = qm::storage::jsonl_read_filtered(p, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(StorageDir, FilteredReadPatternLongerThanEveryLine) {
  const auto p = dir_ / "f";
  put(p, "1\n22\n");
  auto r = qm::storage::jsonl_read_filtered(p, {"2222222", "22"});
  ASSERT_TRUE(r);
  EXPECT_EQ(texts(*r), (Strs{"22"}));
}

TEST_F(StorageDir, FilteredReadRefusesAnEmptyPatternBeforeReading) {
  // A directory would fail to map: the refusal must come first.
  auto r = qm::storage::jsonl_read_filtered(dir_, {"a", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "search pattern 1 is empty");
}

TEST_F(StorageDir, FilteredReadMissingFileAndDirectory) {
  auto missing = qm::storage::jsonl_read_filtered(dir_ / "gone", {"a"});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  auto d = qm::storage::jsonl_read_filtered(dir_, {"a"});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(), std::strerror(EISDIR));
}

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
  EXPECT_TRUE(qm::storage::read_layer(dir_, "authors")->empty());
  stdfs::create_directories(dir_ / ".qm");
  put(dir_ / ".qm" / "log", "x\n");
  EXPECT_TRUE(qm::storage::read_layer(dir_, "log")->empty());
  EXPECT_TRUE(qm::storage::shard_iterate_all(dir_, "log")->empty());
}

TEST_F(StorageDir, LayerReadersStopAtTheFirstUnreadableFile) {
  const auto layer = dir_ / ".qm" / "authors";
  stdfs::create_directories(layer);
  put(layer / "00", "1\n");
  stdfs::permissions(layer / "00", stdfs::perms::none);
  // Root that may override file modes reads it anyway; scripts/test.sh drops that
  // capability, so this runs under CI as well.
  if (::access((layer / "00").c_str(), R_OK) == 0)
    GTEST_SKIP() << "file modes do not bind this process";
  auto r = qm::storage::read_layer(dir_, "authors");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), std::strerror(EACCES));
}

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

// --- context wrappers ------------------------------------------------------------------

TEST_F(StorageDir, ContextWrappersNameThePathAndKeepTheCause) {
  using Wrap = qm::Result<qm::fs::File> (*)(qm::Result<qm::fs::File>, const stdfs::path&);
  const auto path = dir_ / "missing dir" / "index.bin";
  struct Case {
    Wrap wrap;
    std::string expected;
  } cases[] = {
      {qm::storage::open_for_write_context, "opening " + path.string() + " for write"},
      {qm::storage::open_context, "opening " + path.string()},
      {qm::storage::open_for_append_context, "opening " + path.string() + " for append"},
      {qm::storage::create_context, "creating " + path.string()},
      {qm::storage::open_shard_context, "opening shard " + path.string()},
  };
  for (const auto& c : cases) {
    auto r = c.wrap(qm::fs::open_read(path), path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.expected);
    EXPECT_EQ(r.error().chain(), (Strs{std::strerror(ENOENT), c.expected}));
    // A successful open passes through unchanged.
    put(dir_ / "ok", "x");
    auto ok = qm::fs::open_read(dir_ / "ok");
    const int fd = ok->fd();
    auto passed = c.wrap(std::move(ok), dir_ / "ok");
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->fd(), fd);
  }
}

}  // namespace
