// The index layer's record: its exact bytes, reading it back, and the names of groups.
#include "index/index_record.h"
#include "index/index_record_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "index/binary_index.h"
#include "json/value.h"

namespace {

namespace bi = qm::binary_index;

// Wraps one byte as an IndexRef holding a ShardRef, so that expected lists can be written as plain
// bytes.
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
  // Of the eighteen values, five read: a single leading plus, leading zeros and either letter case
  // are taken. Texts with spaces, a minus sign, a doubled or bare plus, "0x", or a value above
  // 0xff are dropped, and so are non-string values. The shards keep their input order.
  EXPECT_EQ(qm::index_record::parse_shard_refs(refs),
            (std::vector<bi::IndexRef>{shard(0), shard(0x0a), shard(0xff), shard(1), shard(0x0f)}));
}

}  // namespace

namespace {

namespace ir = qm::index_record;

// The pairs NameSets::names() would give for these names.
std::vector<std::uint64_t> pairs_of(std::initializer_list<const char*> names) {
  std::vector<std::uint64_t> out;
  for (const char* name : names) out.push_back(ir::pack(name));
  return out;
}

TEST(IndexRecord, WrittenBytesAreTheSortedCompactRecord) {
  std::string out;
  ir::append_index_record(out, "ab", {});
  ir::append_index_record(out, "a\"\xc3\xa9\n", pairs_of({"00", "\x01~"}));
  EXPECT_EQ(out,
            "{\"id\":\"ab\",\"refs\":[]}\n"
            "{\"id\":\"a\\\"\xc3\xa9\\n\",\"refs\":[\"00\",\"\\u0001~\"]}\n");
}

TEST(IndexRecord, ReadsBackTheKeyAndTheShardReferences) {
  const std::string key(64, 'A');
  ir::RecordReader reader;
  bi::IndexEntry entry;
  std::string line;
  ir::append_index_record(line, key, pairs_of({"0a", "zz", "ff"}));
  // Drops the record's trailing newline, so the reader gets the bare line.
  line.pop_back();
  ASSERT_TRUE(reader.read(line, entry));
  EXPECT_EQ(entry.key, *bi::parse_source_key(key));
  // "zz" does not read as a shard, so only 0x0a and 0xff come back.
  EXPECT_EQ(entry.refs, (std::vector<bi::IndexRef>{shard(0x0a), shard(0xff)}));
  // Without a list of refs, an entry without references.
  ASSERT_TRUE(reader.read("{\"refs\":\"01\",\"id\":\"" + key + "\"}", entry));
  // When refs is a string rather than a list, the record still reads, with no references.
  EXPECT_TRUE(entry.refs.empty());
  for (const std::string& bad : {
           std::string(R"({"id":"ab","refs":["01"]})"),
           std::string(R"({"id":1,"refs":["01"]})"),
           std::string(R"({"refs":["01"]})"),
           "{\"id\":\"" + key + "\",\"refs\":[\"01\"]",
           "[\"" + key + "\"]",
       }) {
    // A short id, a numeric id, a missing id, an unclosed object and a top-level array are all
    // refused.
    EXPECT_FALSE(reader.read(bad, entry)) << bad;
  }
}

TEST(IndexRecord, GroupNamesThatCannotBeFilesAreRefused) {
  for (const char* name : {"ab", "00", ".a", "a.", "\xc3\xa9"}) {
    EXPECT_TRUE(ir::plain_file_name(ir::pack(name))) << name;
  }
  for (const char* name : {"..", "a/", "\\a", "a:"}) {
    // "..", slash, backslash and colon are refused, as is an embedded NUL; a dot at either end
    // alone is accepted.
    EXPECT_FALSE(ir::plain_file_name(ir::pack(name))) << name;
  }
  EXPECT_FALSE(ir::plain_file_name(ir::pack(std::string_view("a\0", 2))));
  EXPECT_EQ(ir::unpack(ir::pack("\xff\x01")), "\xff\x01");
  // Packed values order as their bytes do, so "a\xff" sorts below "b\0".
  EXPECT_LT(ir::pack("a\xff"), ir::pack(std::string_view("b\0", 2)));
}

TEST(IndexRecord, OnlyTextsWhoseFirstTwoBytesAreWholeCharactersAreCut) {
  for (const char* text : {"ab", "abc", "ab\xc3\xa9", "\xc3\xa9", "\xc3\xa9x"}) {
    EXPECT_TRUE(ir::cuttable(text)) << text;
  }
  for (const char* text : {"", "a", "a\xc3\xa9", "\xe2\x82\xac"}) {
    // Refused cases: fewer than two bytes, a two-byte character split after one byte, and a
    // three-byte character.
    EXPECT_FALSE(ir::cuttable(text)) << text;
  }
}

}  // namespace
