// The content hash: of known values, the line hash made while the canonical text is
// produced (streamed to the digest in blocks) against the hash of the whole text written
// from the parsed value, and the batch line hash (digest_json_texts) against the line
// hash of each line alone.
// GCC 12 warns falsely on string appends once inlined (a known -Wrestrict bug).
#pragma GCC diagnostic ignored "-Wrestrict"

#include "store/hash.h"
#include "store/hash_internal.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/canonical.h"
#include "json/reader.h"
#include "json/writer.h"
#include "util/hex.h"

namespace qm {
namespace {

std::string big(char c, std::size_t n) { return std::string(n, c); }

// The hash by the tree: parse, write whole, SHA-256 of it.
std::string tree_hash(std::string_view text) { return compute_hash(*json::parse(text)); }

TEST(ContentHash, KnownTexts) {
  EXPECT_EQ(compute_hash(json::JsonValue::object()),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(compute_hash(json::JsonValue::array()),
            "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  EXPECT_EQ(compute_hash(json::JsonValue::null()),
            "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
  EXPECT_EQ(hash_text("{}"), compute_hash(json::JsonValue::object()));
  Digest d = compute_digest(json::JsonValue::object());
  EXPECT_EQ(to_hex(d), compute_hash(json::JsonValue::object()));
  // The hash of a long value, past the thread's kept buffer, is still that of its text.
  json::JsonValue big = json::JsonValue::string(std::string(3 << 20, 'q'));
  EXPECT_EQ(compute_hash(big), hash_text(json::to_text(big)));
  EXPECT_EQ(compute_hash(json::JsonValue::null()),
            "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Members "k\u00e9<i, descending>..." of 100-byte keys, each read through its escape.
std::string escaped_keys(int n) {
  std::string out;
  for (int i = n; i > 0; --i) {
    out +=
        "\"k\\u00e9" + std::to_string(i) + std::string(100, 'x') + "\":" + std::to_string(i) + ",";
  }
  return out;
}

TEST(LineHash, StreamedTextHashesAsTheWrittenValue) {
  const std::string s = big('x', 70000);  // past one streaming block
  const std::vector<std::string> lines = {
      // In order throughout: streamed block by block.
      R"({"a":")" + s + R"(","b":")" + s + R"(","c":[1,2.50,")" + s + R"("]})",
      R"([")" + s + R"(",")" + s + R"(",{"k":")" + s + R"("}])",
      // Out of order at the top after blocks were streamed: made again whole.
      R"({"b":")" + s + R"(","c":")" + s + R"(","a":1})",
      // Out of order from the start: held until the object closes.
      R"({"z":1,"b":")" + s + R"(","c":")" + s + R"(","a":1})",
      // An inner object out of order after streamed blocks, and duplicates.
      R"([")" + s + R"(",{"y":")" + s + R"(","x":")" + s + R"(","x":2}, {"q":0}])",
      R"({"a":{"n":")" + s + R"(","m":")" + s + R"("},"b":1, "a":0})",
      R"({"a":{"m":")" + s + R"(","n":")" + s + R"("},"b":{"d":")" + s + R"(","c":1}})",
      // Escapes and whitespace, which the canonical text spells otherwise.
      " { \"a\" : \"" + s + "\\n\\u00e9\" , \"b\" : \"" + s + "\\/\" } ",
      R"({"b":1,"a":2})",
      "[]",
      // Numbers whose text grows eightfold, and keys with escapes enough to move the
      // arena they are decoded into while the object is open.
      "[" + repeat("1e5,", 100000) + "1e5]",
      // Within one block, but written longer than read: room is made again as it grows.
      "[" + repeat("1e5,", 16000) + "1e5]",
      "{\"b\":[" + repeat("-0, ", 16000) + "-0],\"a\":1}",
      "{" + escaped_keys(3000) + "\"a\":1}",
      "[{" + escaped_keys(3000) + "\"a\":{" + escaped_keys(50) + "\"b\":[" + repeat("2e9,", 30000) +
          "0]}}]",
  };
  for (const std::string& line : lines) {
    auto streamed = hash_json_text(line);
    ASSERT_TRUE(streamed.has_value()) << line.substr(0, 40);
    EXPECT_EQ(*streamed, tree_hash(line)) << line.substr(0, 40);
  }
}

TEST(LineHash, FailureAfterStreamedBlocksIsTheReadersError) {
  const std::string s = big('x', 200000);
  const std::vector<std::string> lines = {
      R"({"a":")" + s + R"(","b":")" + s + R"(",})",
      R"([")" + s + R"(",")" + s + "\x01\"]",
      R"({"b":")" + s + R"(","a":")" + s + R"(")",
      R"({"a":")" + s + R"(","b":")" + s + R"("} x)",
  };
  for (const std::string& line : lines) {
    auto streamed = hash_json_text(line);
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().display(), json::parse(line).error().display());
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

}  // namespace
}  // namespace qm
