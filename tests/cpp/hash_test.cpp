// The content hash: of known values, and the line hash made while the canonical text is
// produced (streamed to the digest in blocks) against the hash of the whole text written
// from the parsed value.
// GCC 12 warns falsely on string appends once inlined (a known -Wrestrict bug).
#pragma GCC diagnostic ignored "-Wrestrict"

#include "store/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace qm
