// The index build's reading of the shard references in an index record.
#include "index/index_build.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "index/binary_index.h"
#include "json/value.h"

namespace {

namespace bi = qm::binary_index;

bi::IndexRef shard(std::uint8_t s) { return bi::ShardRef{s}; }

TEST(ParseShardRefs, OnlyTextsReadingAsOneHexByteBecomeShards) {
  using qm::json::JsonValue;
  std::vector<JsonValue> refs;
  for (const char* text : {"00", "+0a", "0ff", "000000000001", "F", "+", "", "-1", "100", "0x1",
                           " 1", "1 ", "g", "++1", "\xc3\xa9"}) {
    refs.push_back(JsonValue::string(text));
  }
  refs.push_back(JsonValue::uint(1));
  refs.push_back(JsonValue::null());
  refs.push_back(JsonValue::array({JsonValue::string("01")}));
  EXPECT_EQ(qm::index_build::parse_shard_refs(refs),
            (std::vector<bi::IndexRef>{shard(0), shard(0x0a), shard(0xff), shard(1), shard(0x0f)}));
}

}  // namespace
