/*
 * Tests the binary index from end to end: the writer, which sorts entries into key-ordered records
 * followed by a 256-slot fan-out; the decoder of each record's reference payload; source-key
 * parsing; the opener's checks; and the trailer of JSONL line starts appended after the fan-out.
 * Byte-level tests read raw bytes at fixed offsets. The file starts with a 24-byte header (magic,
 * record count, fan-out offset). Each record is a 32-byte key, a 2-byte little-endian payload
 * length and the payload, and 2048 bytes of fan-out follow the records. Lookups run on in-memory
 * bytes through lookup_in_bytes and on opened files through lookup_binary_index, and the damage
 * tests cut or flip bytes to hold both inside the file. The trailer is appended only after an
 * index has been written.
 */
#include "index/binary_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
namespace bi = qm::binary_index;

using Bytes = std::vector<std::uint8_t>;

// A bad text fails the test but still returns a default key, so the remaining expectations still
// run.
bi::Key key_of(std::string_view hex) {
  auto key = bi::parse_source_key(hex);
  EXPECT_TRUE(key.has_value()) << hex;
  return key.value_or(bi::Key{});
}

// 64 hex digits: `head` then `fill` repeated.
std::string hex_key(std::string_view head, char fill = '0') {
  // Shorter heads are padded with `fill`, so hex_key("ab01") is "ab01" then sixty zeros; a head
  // longer than 64 would be cut.
  std::string text(head);
  text.resize(64, fill);
  return text;
}

bi::IndexRef shard(std::uint8_t s) { return bi::ShardRef{s}; }
// The two reference kinds a payload holds: a one-byte shard, and a tokenizer name with a 16-bit
// file number and a 32-bit offset and length.
bi::IndexRef token(std::string name, std::uint16_t file, std::uint32_t offset,
                   std::uint32_t length) {
  return bi::TokenLineRef{std::move(name), file, offset, length};
}

class BinaryIndexDir : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Every index path is built from root_, and .qm is made here because the writer does not
    // create it (see MissingDataDirectoryIsNotCreated).
    root_ = dir_;
    stdfs::create_directories(root_ / ".qm");
  }
  stdfs::path index_path() const { return root_ / ".qm" / "index.bin"; }
  Bytes read_index() const {
    std::ifstream in(index_path(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // Only the first `length` bytes are written; every caller passes the full size, so the
  // truncation tests cut the buffer itself.
  void put_index(const Bytes& bytes, std::size_t length) const {
    std::ofstream out(index_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(length));
  }
  void put_data(const std::string& name, std::string_view bytes) const {
    std::ofstream out(root_ / name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  stdfs::path root_;
};

// --- the writer ------------------------------------------------------------------------

TEST_F(BinaryIndexDir, EmptyIndexIsHeaderAndZeroFanout) {
  auto written = bi::write_binary_index(root_, {});
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(*written, 0u);
  // Magic, a record count of 0 and the fan-out offset 24 (right after the header) each fill 8
  // bytes, little-endian; 256 zero slots of 8 bytes then bring the file to 24 + 2048 = 2072.
  Bytes expected = {'Q', 'M', 'I', 'D', 'X', 'F', '0', '2', 0, 0, 0, 0,
                    0,   0,   0,   0,   24,  0,   0,   0,   0, 0, 0, 0};
  expected.resize(2072, 0);
  EXPECT_EQ(read_index(), expected);

  auto index = bi::open_binary_index(root_);
  ASSERT_TRUE(index && *index);
  EXPECT_EQ((*index)->jsonl_line_count(), 0u);
  // Both ends of the key space find nothing when every fan-out slot is 0.
  EXPECT_TRUE(bi::lookup_binary_index(**index, hex_key("00")).empty());
  EXPECT_TRUE(bi::lookup_binary_index(**index, hex_key("ff", 'f')).empty());
}

TEST_F(BinaryIndexDir, MissingDataDirectoryIsNotCreated) {
  stdfs::remove_all(root_ / ".qm");
  auto written = bi::write_binary_index(root_, {});
  ASSERT_FALSE(written);
  // The writer fails naming the file it tried to create, and the data directory stays absent.
  EXPECT_EQ(written.error().display(), "creating " + index_path().string());
  EXPECT_FALSE(stdfs::exists(root_ / ".qm"));
}

TEST(BinaryIndexFormat, RecordsSortedStablyWithFanoutOfFirstByte) {
  // Two entries share key b1 (input order kept), one shares only its first byte.
  const auto b1 = key_of(hex_key("ab01"));
  const auto b0 = key_of(hex_key("ab00"));
  const auto c = key_of(hex_key("02"));
  std::vector<bi::IndexEntry> entries = {
      {b1, {shard(1)}}, {b0, {}}, {c, {shard(0xff), shard(0)}}, {b1, {shard(2)}}};
  auto bytes = bi::encode_binary_index(entries);
  ASSERT_TRUE(bytes);
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes->data());
  // Records: c at 24 (34 + 4), b0 at 62 (34), b1 at 96 (36), b1 at 132 (36); T = 168.
  EXPECT_EQ(bytes->size(), 168u + 2048u);
  // p[16] is the low byte of the fan-out offset T = 168, and p[8] the record count.
  EXPECT_EQ(p[16], 168);
  EXPECT_EQ(p[8], 4);
  EXPECT_EQ(p[24], 0x02);
  EXPECT_EQ(p[62], 0xab);
  EXPECT_EQ(p[62 + 33], 0x00);  // b0's last key byte is 0, its payload length 0
  // A shard reference is tag byte 0 then the shard byte, so byte 34 + 1 of each b1 record tells
  // them apart: 1 before 2, their input order.
  EXPECT_EQ(p[96 + 34 + 1], 1);
  EXPECT_EQ(p[132 + 34 + 1], 2);
  // Each fan-out slot is 8 bytes; its low two bytes hold the offset of the first record whose key
  // starts with that byte, or 0 when none does, as for 0x00 and 0xac.
  auto slot = [&](int b) { return p[168 + 8 * b] | (p[168 + 8 * b + 1] << 8); };
  EXPECT_EQ(slot(0x02), 24);
  EXPECT_EQ(slot(0xab), 62);
  EXPECT_EQ(slot(0x00), 0);
  EXPECT_EQ(slot(0xac), 0);
  // A lookup finds the first of two records with one key.
  const Bytes file(p, p + bytes->size());
  EXPECT_EQ(bi::lookup_in_bytes(file, b1), std::vector<bi::IndexRef>{shard(1)});
  // References come back in stored order, 0xff before 0, not sorted.
  EXPECT_EQ(bi::lookup_in_bytes(file, c), (std::vector<bi::IndexRef>{shard(0xff), shard(0)}));
}

TEST(BinaryIndexFormat, ReferencesBeyondALimitAreLeftOut) {
  const auto k = key_of(hex_key("77"));
  // The token with a 256-byte name is left out entirely, since a name length is one byte, so the
  // survivors are the shard and the first 5,041 one-letter tokens.
  bi::IndexEntry entry{k, {shard(5), token(std::string(256, 'n'), 1, 2, 3)}};
  // 13 bytes per reference: 5,041 fit into 65,535 - 2 bytes, the next would not.
  for (std::uint32_t i = 0; i < 6000; ++i) entry.refs.push_back(token("t", 1, i, 1));
  auto bytes = bi::encode_binary_index({entry});
  ASSERT_TRUE(bytes);
  const Bytes file(bytes->begin(), bytes->end());
  // The payload length follows the 32-byte key of the only record, at 24: 2 + 5041 × 13 = 65,535.
  const std::size_t payload = file[24 + 32] | (file[24 + 33] << 8);
  EXPECT_EQ(payload, 2u + 5041u * 13u);
  // Header, one record of key, length and payload, then the fan-out: 24 + 34 + 65,535 + 2048.
  EXPECT_EQ(file.size(), 24u + 34u + payload + 2048u);
  const auto refs = bi::lookup_in_bytes(file, k);
  ASSERT_EQ(refs.size(), 1u + 5041u);
  EXPECT_EQ(refs[0], shard(5));
  EXPECT_EQ(refs[1], token("t", 1, 0, 1));
  EXPECT_EQ(refs.back(), token("t", 1, 5040, 1));
}

// --- the payload decoder ------------------------------------------------------------------

TEST(BinaryIndexPayload, UnknownTagEndsDecoding) {
  // Shard 0x3f; then the token: tag 1, name length 2, "ab", file 7 in 2 bytes, offset 16 and
  // length 5 in 4 bytes each. Tag 0x07 belongs to no reference, so the trailing 0x00 0x01 is never
  // read as a shard.
  const Bytes payload = {0x00, 0x3f, 0x01, 2, 'a', 'b', 7,    0,    0x10, 0,
                         0,    0,    0x05, 0, 0,   0,   0x07, 0x00, 0x01};
  EXPECT_EQ(bi::decode_payload(payload),
            (std::vector<bi::IndexRef>{shard(0x3f), token("ab", 7, 16, 5)}));
}

TEST(BinaryIndexPayload, ReferenceRunningPastTheEndKeepsThoseBefore) {
  // Each payload starts with a whole shard(1) and then cuts the next reference short; the decoder
  // keeps what it finished and drops the cut reference.
  const std::vector<Bytes> cut = {
      {0x00, 0x01, 0x01, 0x03, 'a', 'b', 'c', 1, 0, 0, 0, 0, 0, 0},  // token needs 15
      {0x00, 0x01, 0x01},                                            // no name length
      {0x00, 0x01, 0x00},                                            // no shard byte
  };
  for (const Bytes& payload : cut) {
    EXPECT_EQ(bi::decode_payload(payload), std::vector<bi::IndexRef>{shard(1)});
  }
}

TEST(BinaryIndexPayload, TokenizerNameBytesThatAreNotUtf8AreReplaced) {
  // Name length 5 covers 'a', 0xff, 0xe2 0x82 and 'b'. The lone 0xff is one unit and the
  // three-byte prefix 0xe2 0x82, broken by 'b', is another, giving two U+FFFD (EF BF BD). File 1,
  // offset 2 and length 3 follow.
  const Bytes payload = {0x01, 5, 'a', 0xff, 0xe2, 0x82, 'b', 1, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  const auto refs = bi::decode_payload(payload);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(std::get<bi::TokenLineRef>(refs[0]).tokenizer,
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
}

// --- keys ------------------------------------------------------------------------------

TEST(BinaryIndexKeys, OnlySixtyFourHexDigitsAreKeys) {
  // Mixed case passes; lengths 63 and 65, a non-hex digit, a space, a sign and the empty text do
  // not.
  EXPECT_TRUE(bi::parse_source_key(hex_key("aB", 'F')));
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), hex_key("g"),
                                 hex_key(" "), hex_key("+1"), std::string()}) {
    EXPECT_FALSE(bi::parse_source_key(bad)) << bad;
  }
  // Hex digits are case-insensitive, so both texts give one key.
  EXPECT_EQ(key_of(hex_key("AB", 'C')), key_of(hex_key("ab", 'c')));
}

// --- the opener ------------------------------------------------------------------------

TEST_F(BinaryIndexDir, OpenerChecksSizeBeforeMagic) {
  struct Case {
    std::string magic;
    std::size_t size;
    std::string message;
  };
  // Size is checked first: below 2072 bytes even the current magic reports "too small". From 2072
  // on, the old F01 magic gets its own message, and any other text, lower case included, is a
  // mismatch.
  const std::vector<Case> cases = {
      {"QMIDXF02", 2071, "binary index file too small: 2071 bytes"},
      {"QMIDXF01", 2071, "binary index file too small: 2071 bytes"},
      {"", 0, "binary index file too small: 0 bytes"},
      {"QMIDXF01", 2072,
       "binary index format QMIDXF01 is no longer supported; run `qm index build` to rebuild"},
      {"QMIDXF03", 2072, "binary index magic mismatch"},
      {"qmidxf02", 5000, "binary index magic mismatch"},
  };
  for (const Case& c : cases) {
    Bytes bytes(c.magic.begin(), c.magic.end());
    bytes.resize(c.size, 0);
    put_index(bytes, bytes.size());
    auto opened = bi::open_binary_index(root_);
    ASSERT_FALSE(opened) << c.message;
    EXPECT_EQ(opened.error().display(), c.message);
  }
  // A missing file is not an error: the opener succeeds with no index.
  stdfs::remove(index_path());
  auto absent = bi::open_binary_index(root_);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

TEST_F(BinaryIndexDir, FanoutPastTheEndOpensWithoutTrailerAndFindsNothing) {
  const auto k = key_of(hex_key("10"));
  ASSERT_TRUE(bi::write_binary_index(root_, {{k, {shard(1)}}}));
  Bytes bytes = read_index();
  bytes.resize(bytes.size() + 8, 0xff);  // would read as a trailer at the real fan-out
  // Sets the header's fan-out offset (bytes 16 and 17, little-endian) to 0x1000 and then 0xff00,
  // both past the end of this 2116-byte file. The opener must accept the file, report no lines and
  // find no key.
  for (const std::uint8_t high : {0x10, 0xff}) {
    bytes[16] = 0;
    bytes[17] = high;
    put_index(bytes, bytes.size());
    auto index = bi::open_binary_index(root_);
    ASSERT_TRUE(index && *index);
    EXPECT_EQ((*index)->jsonl_line_count(), 0u);
    EXPECT_EQ((*index)->line_offsets_pos(), 0u);
    EXPECT_TRUE(bi::lookup_binary_index(**index, k).empty());
  }
}

// --- lookups in a real file, whole and damaged ---------------------------------------------

class BuiltIndex : public BinaryIndexDir {
 protected:
  void SetUp() override {
    BinaryIndexDir::SetUp();
    // Several buckets, one with three keys, a key with no references, token references
    // of several sizes, and a trailer.
    const std::vector<std::pair<std::string, std::vector<bi::IndexRef>>> spec = {
        {hex_key("00", '1'), {shard(0)}},
        {hex_key("3f00"), {shard(0x3f), token("tok", 1, 0, 40)}},
        {hex_key("3f01"), {}},
        {hex_key("3fff", 'e'), {token("a-much-longer-tokenizer-name", 65535, 123456, 7)}},
        {hex_key("80"), {shard(1), shard(2), shard(3)}},
        {hex_key("ff", 'f'), {shard(0xff), token("t", 2, 4000000000u, 1)}},
    };
    std::vector<bi::IndexEntry> entries;
    for (const auto& [text, refs] : spec) {
      keys_.push_back(key_of(text));
      expected_.push_back(refs);
      entries.push_back({keys_.back(), refs});
    }
    // The trailer is appended after the write, so bytes_ ends with a 4-byte line count and four
    // 4-byte starts.
    ASSERT_TRUE(bi::write_binary_index(root_, entries));
    // Lines start at 0, 2, 6 and 7: a carriage return stays part of its line, and the last line
    // needs no newline.
    put_data("data.jsonl", "a\nbb\r\n\nc");
    ASSERT_TRUE(bi::append_jsonl_line_offsets(root_, root_ / "data.jsonl"));
    bytes_ = read_index();
    // Keys that are absent: an empty bucket, inside a bucket, after and before its keys.
    for (const char* text : {"01", "3f0001", "3ffff", "3e", "fe"}) {
      absent_.push_back(key_of(hex_key(text, 'f')));
    }
  }
  std::vector<bi::Key> keys_;
  std::vector<std::vector<bi::IndexRef>> expected_;
  std::vector<bi::Key> absent_;
  Bytes bytes_;
};

TEST_F(BuiltIndex, EveryKeyFindsItsReferencesAndNoOtherKeyAny) {
  auto index = bi::open_binary_index(root_);
  ASSERT_TRUE(index && *index);
  EXPECT_EQ((*index)->jsonl_line_count(), 4u);  // starts 0, 2, 6, 7
  // line_offsets_pos points past the count at the first start, so the bytes from there to the end
  // are exactly the four starts.
  const auto pos = (*index)->line_offsets_pos();
  const Bytes starts(bytes_.begin() + pos, bytes_.end());
  EXPECT_EQ(starts, (Bytes{0, 0, 0, 0, 2, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0}));
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    EXPECT_EQ(bi::lookup_binary_index(**index, keys_[i]), expected_[i]) << i;
  }
  for (const auto& key : absent_) EXPECT_TRUE(bi::lookup_binary_index(**index, key).empty());
  // An upper-case key text finds the same record.
  EXPECT_EQ(bi::lookup_binary_index(**index, hex_key("3F00")), expected_[1]);
  // Key texts that are not 64 hex digits find nothing, even when a stored key begins so.
  const std::string stored = hex_key("3f00");
  std::string longer = stored;
  longer.push_back('0');
  std::string not_hex = stored;
  not_hex[1] = 'g';
  std::string spaced = stored;
  spaced[0] = ' ';
  for (const std::string& bad : {stored.substr(0, 63), longer, not_hex, spaced, std::string()}) {
    EXPECT_TRUE(bi::lookup_binary_index(**index, bad).empty()) << bad;
  }
}

// Each cut of the file: the fan-out sits at its end, so any cut before the trailer
// leaves no fan-out and every lookup must find nothing; cuts inside the trailer change
// only what the opener reports.
TEST_F(BuiltIndex, TruncatedAtEveryLengthStaysInsideTheFile) {
  // The trailer is a 4-byte count plus 4 × 4 bytes of starts, so fanout_end is where the fan-out
  // ends and the trailer begins.
  const std::size_t fanout_end = bytes_.size() - 4 - 16;
  for (std::size_t length = 0; length <= bytes_.size(); ++length) {
    const Bytes cut(bytes_.begin(), bytes_.begin() + length);
    // Records are found only with the whole fan-out present; any shorter cut must return nothing
    // rather than read past its end.
    const bool whole_fanout = length >= fanout_end;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      EXPECT_EQ(bi::lookup_in_bytes(cut, keys_[i]),
                whole_fanout ? expected_[i] : std::vector<bi::IndexRef>{})
          << length;
    }
    for (const auto& key : absent_) EXPECT_TRUE(bi::lookup_in_bytes(cut, key).empty());

    // Through the opener and the map too, at the lengths where its answer changes and at
    // a spread of others (writing thousands of files would only slow the test down).
    const bool edge = (length + 2 >= bi::kMinFileSize && length <= bi::kMinFileSize + 1) ||
                      length + 2 >= fanout_end;
    if (!edge && length % 37 != 0) continue;
    put_index(cut, length);
    auto index = bi::open_binary_index(root_);
    // Below the minimum size the opener fails. From there on it opens, and a fan-out offset past
    // the end of the cut finds nothing, as in FanoutPastTheEnd.
    if (length < bi::kMinFileSize) {
      ASSERT_FALSE(index) << length;
      continue;
    }
    ASSERT_TRUE(index && *index) << length;
    // The count alone, or less of it, reports 0 lines; 4 is reported once at least one byte past
    // the count is present.
    EXPECT_EQ((*index)->jsonl_line_count(), length > fanout_end + 4 ? 4u : 0u) << length;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      EXPECT_EQ(bi::lookup_binary_index(**index, keys_[i]),
                whole_fanout ? expected_[i] : std::vector<bi::IndexRef>{})
          << length;
    }
  }
}

// Flipped bytes anywhere: lookups run over a heap copy of exactly the file's size, so
// the sanitizer catches any read past its end; whatever they find, they must return.
TEST_F(BuiltIndex, FlippedBytesAtEveryOffsetStayInsideTheFile) {
  // Counts lookups whose answer changed, so the test also shows that the flips do reach the
  // results.
  std::size_t differing = 0;
  for (std::size_t offset = 0; offset < bytes_.size(); ++offset) {
    for (const std::uint8_t mask : {0x01, 0x80, 0xff}) {
      Bytes damaged = bytes_;
      damaged[offset] ^= mask;
      for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (bi::lookup_in_bytes(damaged, keys_[i]) != expected_[i]) ++differing;
      }
      // Results for absent keys are not checked; each call must only return.
      for (const auto& key : absent_) bi::lookup_in_bytes(damaged, key);
    }
  }
  EXPECT_GT(differing, 0u);
  // And through the opener, on the file itself, for the header and fan-out bytes.
  for (std::size_t offset = 0; offset < bytes_.size(); offset += 29) {
    Bytes damaged = bytes_;
    damaged[offset] ^= 0xff;
    put_index(damaged, damaged.size());
    auto index = bi::open_binary_index(root_);
    if (!index || !*index) continue;
    for (const auto& key : keys_) bi::lookup_binary_index(**index, key);
  }
}

// --- the trailer -----------------------------------------------------------------------

TEST_F(BinaryIndexDir, TrailerLineStarts) {
  struct Case {
    std::string data;
    Bytes trailer;  // appended bytes
  };
  // Each trailer is a 4-byte line count then 4-byte starts: "a\nb" gives 2, then 0 and 2. A final
  // newline starts no line, "x\r\ny" starts its second line at 3, and empty data appends nothing.
  const std::vector<Case> cases = {
      {"a\nb", {2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}},
      {"a\n", {1, 0, 0, 0, 0, 0, 0, 0}},
      {"\n\n", {2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"x\r\ny", {2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // The index is rewritten each time, so each trailer is the only one after the 2072-byte empty
    // index.
    ASSERT_TRUE(bi::write_binary_index(root_, {}));
    put_data("d.jsonl", c.data);
    ASSERT_TRUE(bi::append_jsonl_line_offsets(root_, root_ / "d.jsonl"));
    const Bytes file = read_index();
    ASSERT_EQ(file.size(), 2072u + c.trailer.size()) << c.data;
    EXPECT_EQ(Bytes(file.begin() + 2072, file.end()), c.trailer) << c.data;
  }
  // A JSONL file that does not exist still succeeds and appends nothing.
  ASSERT_TRUE(bi::append_jsonl_line_offsets(root_, root_ / "missing.jsonl"));
  EXPECT_EQ(read_index().size(), 2072u);
}

TEST_F(BinaryIndexDir, TrailerNeedsAnExistingIndex) {
  put_data("d.jsonl", "a\n");
  auto appended = bi::append_jsonl_line_offsets(root_, root_ / "d.jsonl");
  ASSERT_FALSE(appended);
  // Appending the trailer needs an existing index; without one it fails and creates no file.
  EXPECT_EQ(appended.error().display(), "opening " + index_path().string() + " for append");
  EXPECT_FALSE(stdfs::exists(index_path()));
}

}  // namespace
