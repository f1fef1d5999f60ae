// The token binary index's reader fed real, damaged and foreign files; Python reaches it
// only through the forget set and the queries built on top.
#include "index/token_bin_index.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "token_dir.h"

namespace qm::token_bin_index {
namespace {

namespace stdfs = std::filesystem;

// Writes 32 bytes as 64 lowercase hex digits: the byte first, then 31 copies of rest, so hex_of(a,
// b) spells the same bytes as key_of(a, b).
std::string hex_of(std::uint8_t first, std::uint8_t rest) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    const std::uint8_t b = i == 0 ? first : rest;
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

SourceKey key_of(std::uint8_t first, std::uint8_t rest) {
  SourceKey key;
  key.fill(rest);
  key[0] = first;
  return key;
}

using qm::testing::entry_text;

class TokenBinIndexFile : public qm::testing::MergedTokenDirTest {
 protected:
  // The damaged-copy test writes and flushes thousands of small files; on a memory
  // file system, where there is one, the flushes cost nothing.
  stdfs::path base() const override {
    // The error code keeps a failed check from throwing; on any failure the default temporary
    // directory is used.
    std::error_code ec;
    return stdfs::is_directory("/dev/shm", ec) ? stdfs::path("/dev/shm") : TempDirTest::base();
  }

  stdfs::path bin() const { return root_ / ".qm" / "token-index.t.bin"; }

  // open_token_bin_index returns a failure or an optional index, where an empty optional means no
  // file; this helper expects both layers present and moves the index out.
  TokenBinIndex open_present() {
    auto opened = open_token_bin_index(root_, "t");
    EXPECT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_TRUE(opened->has_value());
    return std::move(**opened);
  }

  // Six entries over two files, four keys under three first bytes (0x10 twice, 0x80,
  // 0xff as the highest byte in use), one entry naming a key twice, one unparsable line.
  void build_sample() {
    // In entry order, indices 0 to 5 are entries 1 to 6, and the "{oops" line takes no index.
    // Entry 2 ends in CRLF, entry 4 names no key, entry 5's "short" is no key, and entry 6 has no
    // final newline.
    put(merged_ / "1", entry_text(1, {hex_of(0x10, 1), hex_of(0x80, 0)}, false) + "\n" +
                           entry_text(2, {hex_of(0x10, 2)}, true) + "\r\n" + "{oops\n" +
                           entry_text(3, {hex_of(0xff, 9), hex_of(0xFF, 9)}, false) + "\n");
    put(merged_ / "2", entry_text(4, {}, false) + "\n" +
                           entry_text(5, {hex_of(0x10, 1), "short"}, true) + "\n" +
                           entry_text(6, {hex_of(0x80, 0)}, false));
    auto built = token_index_build_binary_index(root_, "t");
    ASSERT_TRUE(built.has_value()) << built.error().display();
    EXPECT_EQ(built->entries, 6u);
    EXPECT_EQ(built->keys, 4u);
  }
};

std::vector<SourceKey> sample_keys() {
  return {key_of(0x10, 1), key_of(0x10, 2), key_of(0x80, 0), key_of(0xff, 9)};
}

TEST_F(TokenBinIndexFile, LooksUpEveryKeyOfTheSample) {
  build_sample();
  TokenBinIndex index = open_present();
  using V = std::vector<std::uint32_t>;
  // Each key gives the indices of the entries naming it, in ascending order.
  EXPECT_EQ(lookup_source_keys(index, std::vector{key_of(0x10, 1)}), (V{0, 4}));
  EXPECT_EQ(lookup_source_keys(index, std::vector{key_of(0x10, 2)}), (V{1}));
  EXPECT_EQ(lookup_source_keys(index, std::vector{key_of(0x80, 0)}), (V{0, 5}));
  // Posted twice under its key (two spellings), found once; the last bucket ends at
  // the fan-out.
  EXPECT_EQ(lookup_source_keys(index, std::vector{key_of(0xff, 9)}), (V{2}));
  // Several keys give the sorted union without repeats: {0,4} ∪ {1} ∪ {0,5} ∪ {2} = {0,1,2,4,5}.
  // Index 3 has no key and never appears.
  EXPECT_EQ(lookup_source_keys(index, sample_keys()), (V{0, 1, 2, 4, 5}));
  // A first byte without a slot, a key between two present ones, one past the last.
  EXPECT_EQ(lookup_source_keys(index, std::vector{key_of(0x11, 1)}), V{});
  EXPECT_EQ(lookup_source_keys(index, std::vector{key_of(0x10, 0)}), V{});
  EXPECT_EQ(lookup_source_keys(index, std::vector{key_of(0x10, 3)}), V{});
  EXPECT_EQ(lookup_source_keys(index, std::vector{key_of(0xff, 0xff)}), V{});
  // An empty query gives an empty list.
  EXPECT_EQ(lookup_source_keys(index, std::vector<SourceKey>{}), V{});
}

TEST_F(TokenBinIndexFile, ReadsEntriesAndAnswersAbsentPastTheCount) {
  build_sample();
  TokenBinIndex index = open_present();
  // Only "\n" ends a line, so entry 1's length keeps the "\r" of its CRLF, and it starts one byte
  // past the end of entry 0, after that entry's newline.
  const std::string first = entry_text(1, {hex_of(0x10, 1), hex_of(0x80, 0)}, false);
  const std::string second = entry_text(2, {hex_of(0x10, 2)}, true) + "\r";
  EXPECT_EQ(read_token_bin_entry(index, 0),
            (TokenBinEntry{0, static_cast<std::uint32_t>(first.size()), 1, false}));
  EXPECT_EQ(read_token_bin_entry(index, 1),
            (TokenBinEntry{static_cast<std::uint32_t>(first.size() + 1),
                           static_cast<std::uint32_t>(second.size()), 1, true}));
  // Index 3 is the first entry of the file named "2".
  EXPECT_EQ(read_token_bin_entry(index, 3)->file_number, 2);
  // The count is 6, so index 6 and every index after it are absent.
  EXPECT_EQ(read_token_bin_entry(index, 6), std::nullopt);
  EXPECT_EQ(read_token_bin_entry(index, UINT32_MAX), std::nullopt);
  // Bit i holds entry i, lowest bit first: entries 1 and 4 are revoked, giving 0b010010.
  EXPECT_EQ(token_bin_revoked_bitmap(index), (ForgetSet{0b010010}));
}

TEST_F(TokenBinIndexFile, RevokedFlagsChangeOnlyTheirBytes) {
  build_sample();
  const std::string before = slurp(bin());
  {
    // The index is destroyed at the end of this block, before the file is read back.
    TokenBinIndex index = open_present();
    // Indices 6 and UINT32_MAX are past the count and change nothing; entry 0 is set three times
    // and its last update wins.
    std::vector<RevokedFlag> updates{{0, 1}, {1, 0}, {6, 1}, {UINT32_MAX, 1}, {0, 0}, {0, 1}};
    ASSERT_TRUE(write_revoked_flags(index, updates).has_value());
  }
  const std::string after = slurp(bin());
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    // After the 64-byte header each entry takes 16 bytes with its revoked flag at offset 10, so
    // only entry 0's and entry 1's flag bytes may differ.
    if (i == 64 + 10) {
      EXPECT_EQ(after[i], '\1');
    } else if (i == 64 + 16 + 10) {
      EXPECT_EQ(after[i], '\0');
    } else {
      EXPECT_EQ(after[i], before[i]) << "byte " << i;
    }
  }
  EXPECT_EQ(token_bin_revoked_bitmap(open_present()), (ForgetSet{0b010001}));
}

TEST_F(TokenBinIndexFile, EmptyFlagListOpensNothing) {
  build_sample();
  TokenBinIndex index = open_present();
  stdfs::remove(bin());
  // An empty list never opens the file, so the removed file is neither needed nor made again.
  EXPECT_TRUE(write_revoked_flags(index, {}).has_value());
  EXPECT_FALSE(stdfs::exists(bin()));
  std::vector<RevokedFlag> one{{0, 1}};
  auto failed = write_revoked_flags(index, one);
  ASSERT_FALSE(failed.has_value());
  // A non-empty list opens the file for write and fails; the message names the path, and the first
  // item of the chain is the system's own text.
  EXPECT_EQ(failed.error().display(), "opening " + bin().string() + " for write");
  EXPECT_EQ(failed.error().chain().front(), "No such file or directory");
}

TEST_F(TokenBinIndexFile, NineEntriesLastRevokedGiveTwoBytes) {
  std::string lines;
  for (int i = 0; i < 9; ++i) lines += entry_text(i, {}, i == 8) + "\n";
  put(merged_ / "1", lines);
  ASSERT_TRUE(token_index_build_binary_index(root_, "t").has_value());
  // Nine entries take (9 + 7) / 8 = 2 bytes, and entry 8 is the lowest bit of the second byte.
  EXPECT_EQ(token_bin_revoked_bitmap(open_present()), (ForgetSet{0x00, 0x01}));
}

struct OpenCase {
  const char* name;
  std::string bytes;
  const char* message;
};

TEST_F(TokenBinIndexFile, OpenRefusesWhatIsNotAnIndex) {
  // Nine bytes of magic, then version 1 as four little-endian bytes: 13 bytes in all. "63 bytes"
  // adds 50 to fall one byte short of the 64-byte header, and the other cases fill exactly 64.
  const std::string ok_header = std::string("QMIDXTI01") + std::string("\1\0\0\0", 4);
  const std::vector<OpenCase> cases{
      {"empty", "", "token binary index file too small: 0 bytes"},
      {"63 bytes", ok_header + std::string(50, '\0'),
       "token binary index file too small: 63 bytes"},
      {"magic", "QMIDXTI02" + std::string(55, '\0'), "token binary index magic mismatch"},
      {"version 2", "QMIDXTI01" + std::string("\2\0\0\0", 4) + std::string(51, '\0'),
       "unsupported token binary index version: 2"},
      {"version 2^32-1", "QMIDXTI01" + std::string("\xff\xff\xff\xff", 4) + std::string(51, '\0'),
       "unsupported token binary index version: 4294967295"},
  };
  for (const OpenCase& c : cases) {
    put(bin(), c.bytes);
    auto opened = open_token_bin_index(root_, "t");
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().display(), c.message) << c.name;
  }
  // A header of 64 bytes with nothing behind it opens: no other field is checked.
  put(bin(), ok_header + std::string(51, '\0'));
  EXPECT_TRUE(open_token_bin_index(root_, "t").has_value());
}

TEST_F(TokenBinIndexFile, MissingFileIsAbsentAndBadNamesAreRefused) {
  // A missing file is success with no index, not a failure.
  auto missing = open_token_bin_index(root_, "t");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  // A name with a slash or a backslash is refused by both the reader and the builder.
  for (const char* bad : {"a/b", "a\\b"}) {
    EXPECT_FALSE(open_token_bin_index(root_, bad).has_value());
    EXPECT_FALSE(token_index_build_binary_index(root_, bad).has_value());
  }
}

TEST_F(TokenBinIndexFile, OpenFailureNamesThePath) {
  // A socket exists but cannot be opened, whoever runs the test.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = bin().string();
  // sun_path must also hold the terminating NUL.
  if (path.size() >= sizeof addr.sun_path) GTEST_SKIP() << "temporary path too long for a socket";
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // bind makes the socket file at the index's own path.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto opened = open_token_bin_index(root_, "t");
  ::close(fd);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().display(), "opening " + path);
}

// Every reader on every damaged copy must stay inside the file: run under the
// sanitizers, a read past the map is a reported fault, not a silent pass.
void exercise(const stdfs::path& root) {
  // A damaged copy may be refused or read as absent; only copies that open are exercised.
  auto opened = open_token_bin_index(root, "t");
  if (!opened || !*opened) return;
  const TokenBinIndex& index = **opened;
  (void)token_bin_index_is_fresh(index);
  // The sample keys plus one key below every present key and one above them.
  std::vector<SourceKey> keys = sample_keys();
  keys.push_back(key_of(0x00, 0));
  keys.push_back(key_of(0xff, 0xff));
  for (const SourceKey& key : keys) (void)lookup_source_keys(index, std::vector{key});
  for (std::uint32_t index_found : lookup_source_keys(index, keys)) {
    (void)read_token_bin_entry(index, index_found);
  }
  // With a count of 0, entry_count() - 1 wraps to UINT32_MAX.
  for (std::uint32_t i :
       {0u, 1u, 5u, 6u, 7u, index.entry_count() - 1, index.entry_count(), UINT32_MAX}) {
    (void)read_token_bin_entry(index, i);
  }
  const ForgetSet bits = token_bin_revoked_bitmap(index);
  // The bitmap length is the count rounded up to whole bytes, summed in 64 bits so that a count
  // near 2^32 cannot wrap.
  EXPECT_EQ(bits.size(), (std::uint64_t{index.entry_count()} + 7) / 8);
  std::vector<RevokedFlag> updates{{0, 1}, {5, 1}, {index.entry_count() - 1, 1}, {UINT32_MAX, 1}};
  // Writes must succeed on a damaged copy too, and they skip indices past the count.
  EXPECT_TRUE(write_revoked_flags(index, updates).has_value());
}

TEST_F(TokenBinIndexFile, DamagedCopiesNeverLeadReadersOutOfTheFile) {
  build_sample();
  const std::string good = slurp(bin());
  // A 64-byte header, six 16-byte entries, then per key 34 bytes plus 4 per posting (two, one, two
  // and two postings), then the 2048-byte fan-out of 256 slots of 8 bytes.
  ASSERT_EQ(good.size(), 64 + 6 * 16 + (34 + 8) + (34 + 4) + (34 + 8) + (34 + 8) + 2048);

  // Every truncation, from the empty file to the whole one.
  for (std::size_t length = 0; length <= good.size(); ++length) {
    put(bin(), good.substr(0, length));
    exercise(root_);
  }
  // Cuts inside the postings and the fan-out, with the header's offsets left as written.
  for (std::size_t offset = 0; offset < good.size(); ++offset) {
    // At each offset, flip all eight bits, the lowest bit alone, and the highest bit alone.
    for (unsigned char mask : {0xffu, 0x01u, 0x80u}) {
      std::string bad = good;
      bad[offset] = static_cast<char>(bad[offset] ^ mask);
      put(bin(), bad);
      exercise(root_);
    }
  }
  // Positions that point at or past the end, in every header and fan-out field.
  const std::size_t fields[] = {13, 17, 21, 25, 29};
  // The fan-out fills the last 2048 bytes with eight bytes per first byte; slots 0x10, 0x80 and
  // 0xff are in use and 0x11 is not.
  const std::size_t fanout = good.size() - 2048;
  for (std::uint32_t value :
       {0u, 1u, 0xffffffffu, 0xfffffff0u, static_cast<std::uint32_t>(good.size()),
        static_cast<std::uint32_t>(good.size() - 1), 64u}) {
    std::vector<std::size_t> at(std::begin(fields), std::end(fields));
    for (std::size_t slot : {0x10u, 0x11u, 0x80u, 0xffu}) at.push_back(fanout + 8 * slot);
    for (std::size_t where : at) {
      std::string bad = good;
      // Each field is written as four little-endian bytes.
      for (int k = 0; k < 4; ++k) bad[where + k] = static_cast<char>((value >> (8 * k)) & 0xff);
      put(bin(), bad);
      exercise(root_);
    }
  }
}

TEST(TokenBinFormat, EncoderRefusesWhatTheFieldsCannotHold) {
  // The first field accepts 65535 but not 65536; the second and third fields refuse 2^32.
  EXPECT_FALSE(encode_token_bin_index(std::vector{EntryLocation{65536, 0, 1, false}}, {}));
  EXPECT_TRUE(encode_token_bin_index(std::vector{EntryLocation{65535, 0, 1, false}}, {}));
  EXPECT_FALSE(encode_token_bin_index(std::vector{EntryLocation{1, 1ull << 32, 1, false}}, {}));
  EXPECT_FALSE(encode_token_bin_index(std::vector{EntryLocation{1, 0, 1ull << 32, false}}, {}));
  // A key with 65536 postings is refused, and one with 65535 is accepted.
  Postings full{key_of(1, 1), std::vector<std::uint32_t>(65536, 0)};
  EXPECT_FALSE(encode_token_bin_index({}, std::vector{full}));
  full.entry_indices.pop_back();
  EXPECT_TRUE(encode_token_bin_index({}, std::vector{full}));
}

TEST(TokenBinFormat, SourceKeysAreSixtyFourHexDigitsOfEitherCase) {
  EXPECT_EQ(source_key(hex_of(0xab, 0xcd)), key_of(0xab, 0xcd));
  std::string upper = hex_of(0xab, 0xcd);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(source_key(upper), key_of(0xab, 0xcd));
  // Exactly 64 hex digits of either case make a key; one digit short, one digit extra, a non-hex
  // digit or the empty text give none.
  EXPECT_EQ(source_key(hex_of(0, 0).substr(1)), std::nullopt);
  EXPECT_EQ(source_key(hex_of(0, 0) + "0"), std::nullopt);
  std::string not_hex = hex_of(0, 0);
  not_hex[0] = 'g';
  EXPECT_EQ(source_key(not_hex), std::nullopt);
  EXPECT_EQ(source_key(""), std::nullopt);
}

}  // namespace
}  // namespace qm::token_bin_index
