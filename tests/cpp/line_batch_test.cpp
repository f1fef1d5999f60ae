// The batch line hash (digest_json_texts) and the batch keep test (line_keep_flags)
// against their per-line forms, and the block compression they rest on against
// OpenSSL's SHA-256.
// GCC 12 warns falsely on string appends once inlined (a known -Wrestrict bug).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "json/canonical.h"
#include "json/number.h"
#include "maintain/purge_internal.h"
#include "store/hash.h"
#include "util/hex.h"
#include "util/sha256.h"
#include "util/sha256_blocks.h"

namespace qm {
namespace {

TEST(Sha256Blocks, OneTwoAndFourLanesGiveTheDigestOfEveryLength) {
  if (!sha256_blocks::available()) GTEST_SKIP() << "no SHA instructions on this processor";
  // Every length over four blocks, each padded and compressed alone and beside another
  // message of a different length, whose surplus blocks go through one lane.
  for (std::size_t n = 0; n < 260; ++n) {
    std::string a;
    for (std::size_t i = 0; i < n; ++i) a.push_back(static_cast<char>(i * 131 + n));
    const std::string b = a + std::string(n % 70, 'z');
    std::string pa = "pre" + a;
    std::string pb = b;
    const std::size_t blocks_a = sha256_blocks::pad(pa, 3);
    const std::size_t blocks_b = sha256_blocks::pad(pb, 0);
    ASSERT_EQ(pa.size() - 3, 64 * blocks_a) << n;
    ASSERT_EQ(pb.size(), 64 * blocks_b) << n;
    const auto* at_a = reinterpret_cast<const unsigned char*>(pa.data() + 3);
    const auto* at_b = reinterpret_cast<const unsigned char*>(pb.data());
    sha256_blocks::State alone = sha256_blocks::kInitial;
    sha256_blocks::compress(alone, at_a, blocks_a);
    EXPECT_EQ(sha256_blocks::digest_of(alone), sha256(a)) << n;
    sha256_blocks::State la = sha256_blocks::kInitial;
    sha256_blocks::State lb = sha256_blocks::kInitial;
    const std::size_t both = std::min(blocks_a, blocks_b);
    sha256_blocks::compress2(la, at_a, lb, at_b, both);
    sha256_blocks::compress(la, at_a + 64 * both, blocks_a - both);
    sha256_blocks::compress(lb, at_b + 64 * both, blocks_b - both);
    EXPECT_EQ(sha256_blocks::digest_of(la), sha256(a)) << n;
    EXPECT_EQ(sha256_blocks::digest_of(lb), sha256(b)) << n;
    // Four lanes: the two messages, each twice, the second pair a block behind.
    sha256_blocks::State four[4];
    four[0] = four[1] = four[2] = four[3] = sha256_blocks::kInitial;
    sha256_blocks::State* states[4] = {&four[0], &four[1], &four[2], &four[3]};
    if (both > 1) {
      sha256_blocks::compress(four[2], at_a, 1);
      sha256_blocks::compress(four[3], at_b, 1);
    }
    const std::size_t lag = both > 1 ? 1 : 0;
    const unsigned char* data[4] = {at_a, at_b, at_a + 64 * lag, at_b + 64 * lag};
    sha256_blocks::compress4(states, data, both - lag);
    for (int k = 0; k < 4; ++k) {
      const unsigned char* at = k % 2 == 0 ? at_a : at_b;
      const std::size_t done = both - lag + (k >= 2 ? lag : 0);
      sha256_blocks::compress(four[k], at + 64 * done, (k % 2 == 0 ? blocks_a : blocks_b) - done);
      EXPECT_EQ(sha256_blocks::digest_of(four[k]), sha256(k % 2 == 0 ? a : b)) << n << " " << k;
    }
  }
}

// Whether the batch gives, line for line, what digest_json_text gives each alone.
void expect_batch_as_single(const std::vector<std::string>& texts) {
  std::vector<std::string_view> lines(texts.begin(), texts.end());
  std::vector<LineDigest> out = {LineDigest{{}, 7, true}};  // stale content is replaced
  digest_json_texts(lines, out);
  ASSERT_EQ(out.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    unsigned drifts = 0;
    Result<Digest> single = digest_json_text(lines[i], true, &drifts);
    ASSERT_EQ(out[i].ok, single.has_value()) << i << ": " << lines[i].substr(0, 200);
    if (!single) continue;
    EXPECT_EQ(to_hex(out[i].digest), to_hex(*single)) << i << ": " << lines[i].substr(0, 200);
    EXPECT_EQ(out[i].drifts, drifts) << i << ": " << lines[i].substr(0, 200);
  }
}

// A member order to sort and a space to drop, so that the text is rewritten, with
// canonical text of exactly `size` bytes (at least 15): {"a":1,"b":"x...x"}.
std::string line_of_canonical_size(std::size_t size) {
  const std::string text = "{\"b\": \"" + std::string(size - 14, 'x') + "\", \"a\":1}";
  std::string canonical;
  EXPECT_TRUE(json::canonicalize(text, canonical));
  EXPECT_EQ(canonical.size(), size);
  return text;
}

TEST(LineBatch, EveryCanonicalLengthAroundBlockEdges) {
  // Padding takes one block more where the text passes 55 bytes past a block edge: the
  // lengths around 55/56, 63/64, 119/120 and 183/184, in lanes that finish at different
  // times, and again in another lane order.
  std::vector<std::string> texts;
  for (std::size_t size = 15; size <= 200; ++size) texts.push_back(line_of_canonical_size(size));
  expect_batch_as_single(texts);
  for (int shift = 0; shift < 3; ++shift) {
    texts.insert(texts.begin(), "[]");
    expect_batch_as_single(texts);
  }
  std::reverse(texts.begin(), texts.end());
  expect_batch_as_single(texts);
}

TEST(LineBatch, EmptyBatchAndOneLine) {
  std::vector<LineDigest> out(3);
  digest_json_texts({}, out);
  EXPECT_TRUE(out.empty());
  expect_batch_as_single({"{\"k\": [1, 2.50, \"\\u00e9\"]}"});
  expect_batch_as_single({"[1]", "[2]", "[3]"});  // fewer lines than lanes
}

TEST(LineBatch, LinesThatDoNotReadAndLinesTheGeneralWalkerTakes) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::string long_line = "{\"z\":1,\"a\":\"" + std::string(70000, 'q') + "\"}";
  const std::string long_unsorted = [] {
    std::string t = "{";
    for (int i = 9000; i > 0; --i) t += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    t.back() = '}';
    return t;
  }();
  // Failures next to lines that read, in both lanes; texts past the direct walker's
  // reach (nesting, lone surrogates, long decimals, texts long enough to stream).
  expect_batch_as_single({"{", "{\"a\":1}", "nope", "\"\xff\"", "[1,]", "\"\\ud800\"",
                          "\"\\ud83d\\ude00\"", deep, "[0.50000000000000000000000]", "1e400",
                          long_line, "{\"b\":2}", long_unsorted, "  [ 1 , 2 ]  ", "",
                          "{\"a\":1} x"});
}

TEST(LineBatch, LinesWithDriftingFloats) {
  expect_batch_as_single({"[1.602176634e-19]", "{\"b\":1,\"a\":[1.602176634e-19]}",
                          "[64665.802616226836]", "[7.721876539108462e-81]", "[1e23]",
                          "[1,-2,0.5,123.456,1e22,1.5e-7,0.0001,-0.0,-0]"});
}

TEST(LineBatch, RandomRecordsAsSingleLines) {
  // Records of the data files' shape in varied lengths, floats among them.
  std::mt19937_64 rng(19);
  std::vector<std::string> texts;
  for (int i = 0; i < 2000; ++i) {
    std::string t = "{\"id\": \"r" + std::to_string(rng() % 100000) + "\", \"text\": \"";
    const std::size_t words = rng() % 80;
    for (std::size_t w = 0; w < words; ++w) t += (rng() % 7 == 0) ? "Z\\u00fcrich \\\" " : "word ";
    t += "\", \"meta\": {\"score\": " + std::to_string(static_cast<int>(rng() % 2000) - 1000) +
         "." + std::to_string(rng() % 10000) + ", \"q\": " + std::to_string(rng() % 1000000) +
         "e-3, \"lang\": \"fr\"}, \"aa\": [" + std::to_string(rng() % 1000) + "]}";
    texts.push_back(std::move(t));
  }
  expect_batch_as_single(texts);
}

TEST(LineBatch, KeepFlagsAsTheLineByLineTest) {
  // Revoked: the digest of a plain line, and a drift digest of a line whose floats
  // drift; kept: lines that do not read, and the rest.
  const std::string drifting = "[7.721876539108462e-81]";
  const std::vector<std::string> texts = {
      "{\"b\":1, \"a\":2}", drifting,    "not json", "{\"a\":2,\"b\":1}",
      "[1.602176634e-19]",  "{\"c\":3}", "[0.5]",    "{"};
  unsigned drifts = 0;
  const Digest drift_primary = *digest_json_text(drifting, true, &drifts);
  purge::RevokedLines revoked;
  revoked.insert(hash_json_text("{\"a\":2,\"b\":1}").value());
  revoked.insert(to_hex(drift_digests(drifting, drift_primary, drifts).back()));
  const std::vector<std::string_view> lines(texts.begin(), texts.end());
  std::vector<std::uint8_t> keep = {9};  // flags are appended
  purge::line_keep_flags(lines, revoked, keep);
  ASSERT_EQ(keep.size(), lines.size() + 1);
  EXPECT_EQ(keep[0], 9);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(keep[i + 1], purge::line_keep_flag(lines[i], revoked) ? 1 : 0) << lines[i];
  }
  EXPECT_EQ(keep, (std::vector<std::uint8_t>{9, 0, 0, 1, 0, 1, 1, 1, 1}));
  // Nothing revoked keeps every line, unread.
  keep.clear();
  purge::line_keep_flags(lines, purge::RevokedLines{}, keep);
  EXPECT_EQ(keep, std::vector<std::uint8_t>(lines.size(), 1));
}

}  // namespace
}  // namespace qm
