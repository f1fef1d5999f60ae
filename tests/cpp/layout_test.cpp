// The layout of .qm: the shard rule and the names the store builds.
#include "store/layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

// The shard name is expected to be the key's first two bytes when they form whole characters. So
// "ab12" gives "ab", and the two-byte UTF-8 character in "\xC3\xA9z" gives "\xC3\xA9". Dots and
// spaces are allowed, as long as the two bytes are not "..".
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

// Refused keys are shorter than two bytes, have a first two bytes that split a multibyte character
// (such as "a\xC3" or the start of a three- or four-byte character), or hold a slash, a backslash,
// ".." or a NUL. Each is refused with the same message quoting the key.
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
  // The path is root, then .qm, then the layer, then the shard name of the key: "3fabc" gives
  // "3f".
  auto p = qm::storage::shard_path("some/root", "authors", "3fabc");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->string(), "some/root/.qm/authors/3f");
  // A key that shard_name refuses makes shard_path fail as well, so no path outside the layer can
  // be built.
  EXPECT_FALSE(qm::storage::shard_path("r", "authors", "/etc/passwd"));
}

TEST(StoreNames, ArchivesShardsAndTemporaries) {
  EXPECT_EQ(qm::storage::purge_archive_name("20261217T083000"), "purge.20261217T083000");
  EXPECT_EQ(qm::storage::layer_archive_name("document-index", "ab"), "document-index.ab");
  // A byte becomes two lowercase hex digits, zero-padded, so 0x00 gives "00" and 0xaf gives "af".
  EXPECT_EQ(qm::storage::shard_name_of_byte(0x00), "00");
  EXPECT_EQ(qm::storage::shard_name_of_byte(0xaf), "af");
  // The temporary file sits beside the target with a leading dot and a ".tmp" suffix, while a
  // layer rewrite puts it under a .tmp subdirectory.
  EXPECT_EQ(qm::storage::rewrite_temp_path("/r/.qm/token-index.t/7"),
            "/r/.qm/token-index.t/.7.tmp");
  EXPECT_EQ(qm::storage::layer_rewrite_temp_path("/r/.qm/sections", "ab"),
            "/r/.qm/sections/.tmp/ab");
  // Only names of exactly two hex digits pass, in either case, so "a", "abc", "zz" and "a/" are
  // refused.
  for (const char* name : {"ab", "AB", "0f"}) {
    EXPECT_TRUE(qm::storage::is_hex_shard_name(name)) << name;
  }
  for (const char* name : {"a", "abc", "zz", "a/"}) {
    EXPECT_FALSE(qm::storage::is_hex_shard_name(name)) << name;
  }
}

}  // namespace
