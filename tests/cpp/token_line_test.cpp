// The plain-shape recogniser of token-index lines against the record reader and the
// canonical writer: whatever it accepts must read as the same entry, and a sorted-form
// line must be its own canonical text.
#include "json/token_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "index/token_bin_index.h"
#include "json/canonical.h"
#include "json/plain_cursor.h"
#include "mutations.h"
#include "store/records.h"

namespace qm::token_line {
namespace {

// Collects, in order, each text json::for_each_text yields from a raw sources list, for comparison
// with a decoded list.
std::vector<std::string> sources_of(std::string_view list) {
  std::vector<std::string> out;
  json::for_each_text(list, [&](std::string_view s) { out.emplace_back(s); });
  return out;
}

// Whether the key-decoding recogniser, where it accepts the line, agrees with the plain
// one: the sorted form, the same flag, and each source decoding to its key.
bool hex_agrees(const std::string& line) {
  HexSourcesEntry hex;
  // A line the key recogniser declines is no disagreement; false only says it was not accepted.
  if (!scan_hex_sources_entry(line, hex)) return false;
  const std::optional<PlainEntry> plain = scan_plain_entry(line);
  // Whatever the key recogniser accepts, the plain one must accept too, and only in the sorted
  // form.
  EXPECT_TRUE(plain.has_value()) << line;
  if (!plain) return true;
  EXPECT_EQ(plain->form, Form::Sorted) << line;
  EXPECT_EQ(plain->revoked, hex.revoked) << line;
  const std::vector<std::string> sources = sources_of(plain->sources);
  // The sources must match the decoded keys one for one, in count and in order.
  EXPECT_EQ(sources.size(), hex.key_count) << line;
  for (std::size_t i = 0; i < sources.size() && i < hex.key_count; ++i) {
    const auto key = token_bin_index::source_key(sources[i]);
    EXPECT_TRUE(key.has_value()) << line;
    if (key) {
      EXPECT_EQ(*key, hex.keys[i]) << line;
    }
  }
  return true;
}

// Checks one line both ways; returns whether the recogniser accepted it.
bool agrees(const std::string& line) {
  // The key check runs only for its expectations; its result does not decide what this returns.
  hex_agrees(line);
  const std::optional<PlainEntry> plain = scan_plain_entry(line);
  const std::optional<TokenIndexEntry> read = read_token_index_entry(line);
  // A plain rejection returns false even where the reader accepts the line, since such lines are
  // left to the reader.
  if (!plain) return false;
  EXPECT_TRUE(read.has_value()) << line;
  if (!read) return true;
  EXPECT_EQ(plain->revoked, read->revoked) << line;
  EXPECT_EQ(plain->token_count, read->token_count) << line;
  EXPECT_EQ(std::string(plain->tokenizer), read->tokenizer) << line;
  EXPECT_EQ(sources_of(plain->sources), read->sources) << line;
  // An accepted sorted-form line must already be its own canonical text. Lines ending in \r are
  // exempt from this comparison.
  if (plain->form == Form::Sorted && !line.ends_with('\r')) {
    std::string canonical;
    EXPECT_TRUE(json::canonicalize(line, canonical).has_value()) << line;
    EXPECT_EQ(canonical, line);
  }
  return true;
}

// Both the sorted key order and the appender's order are accepted, each with at most one trailing
// \r. A 17-digit count passes, and sources may be empty texts or symbols such as "~".
TEST(PlainEntry, AcceptsTheTwoShapesTheSystemWrites) {
  const std::string h(64, 'a');
  EXPECT_TRUE(agrees(R"({"revoked":false,"sources":[],"token_count":0,"tokenizer":""})"));
  EXPECT_TRUE(agrees(R"({"revoked":true,"sources":[")" + h +
                     R"(","x y"],"token_count":18446744073709551,"tokenizer":"t"})"));
  EXPECT_TRUE(
      agrees(R"({"token_count":7,"sources":[")" + h + R"("],"tokenizer":"t","revoked":true})"));
  EXPECT_TRUE(agrees(R"({"token_count":7,"sources":["a","b","c"],"tokenizer":"t","revoked":false})"
                     "\r"));
  EXPECT_EQ(
      sources_of(scan_plain_entry(
                     R"({"revoked":true,"sources":["a","","~"],"token_count":1,"tokenizer":"t"})")
                     ->sources),
      (std::vector<std::string>{"a", "", "~"}));
}

// Each line breaks the plain shape in one way. There is whitespace outside or inside the object, a
// second \r, or an escape. There is a non-ASCII byte, DEL or a tab. The count has a leading zero,
// a fraction, a sign, or is 2^64-1. Or the list is malformed or not texts, a member is extra or
// missing, the member order is a third one, the flag is null, or there is no object.
TEST(PlainEntry, LeavesEverythingElseToTheReader) {
  for (const char* line : {
           R"({"revoked":false,"sources":[],"token_count":0,"tokenizer":"t"} )",
           R"({"revoked":false,"sources":[],"token_count":0,"tokenizer":"t"})"
           "\r\r",
           R"( {"revoked":false,"sources":[],"token_count":0,"tokenizer":"t"})",
           R"({"revoked": false,"sources":[],"token_count":0,"tokenizer":"t"})",
           R"({"revoked":false,"sources":["a\"b"],"token_count":0,"tokenizer":"t"})",
           R"({"revoked":false,"sources":["\u0061"],"token_count":0,"tokenizer":"t"})",
           "{\"revoked\":false,\"sources\":[\"\xc3\xa9\"],\"token_count\":0,\"tokenizer\":\"t\"}",
           "{\"revoked\":false,\"sources\":[\"\x7f\"],\"token_count\":0,\"tokenizer\":\"t\"}",
           "{\"revoked\":false,\"sources\":[\"\t\"],\"token_count\":0,\"tokenizer\":\"t\"}",
           R"({"revoked":false,"sources":[],"token_count":01,"tokenizer":"t"})",
           R"({"revoked":false,"sources":[],"token_count":1.0,"tokenizer":"t"})",
           R"({"revoked":false,"sources":[],"token_count":-1,"tokenizer":"t"})",
           R"({"revoked":false,"sources":[],"token_count":18446744073709551615,"tokenizer":"t"})",
           R"({"revoked":false,"sources":[,],"token_count":1,"tokenizer":"t"})",
           R"({"revoked":false,"sources":["a",],"token_count":1,"tokenizer":"t"})",
           R"({"revoked":false,"sources":["a"],"token_count":1,"tokenizer":"t","x":1})",
           R"({"revoked":false,"sources":["a"],"token_count":1})",
           R"({"token_count":1,"sources":[],"revoked":false,"tokenizer":"t"})",
           R"({"revoked":null,"sources":[],"token_count":1,"tokenizer":"t"})",
           R"({"revoked":false,"sources":[1],"token_count":1,"tokenizer":"t"})",
           R"([1,[],"t",false])",
           "",
       }) {
    // agrees returns false only when the plain recogniser declines, so each of these lines must be
    // left to the reader.
    EXPECT_FALSE(agrees(line)) << line;
  }
}

// Builds a revoked sorted-form line with count 5 and tokenizer "t". tail is pasted after the
// closing brace so a test can add \r or other trailing bytes.
std::string sorted_line(const std::vector<std::string>& sources, const char* tail = "") {
  std::string line = R"({"revoked":true,"sources":[)";
  for (std::size_t i = 0; i < sources.size(); ++i) {
    line += (i ? ",\"" : "\"") + sources[i] + "\"";
  }
  return line + R"(],"token_count":5,"tokenizer":"t"})" + tail;
}

TEST(HexSourcesEntry, DecodesSourcesThatAreAllKeys) {
  // Two 64-digit keys. upper mixes both letter cases, which must decode alike.
  const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdeffedcba9876543210";
  const std::string upper = "0123456789ABCDEF0123456789abcdefFEDCBA9876543210aAbBcCdDeEfF0f9A";
  for (const std::string& line : {
           sorted_line({}),
           sorted_line({lower}),
           sorted_line({upper, lower}, "\r"),
           sorted_line(std::vector<std::string>(HexSourcesEntry::kMaxKeys, upper)),
           std::string(R"({"revoked":false,"sources":[")") + lower +
               R"("],"token_count":0,"tokenizer":""})",
       }) {
    EXPECT_TRUE(hex_agrees(line)) << line;
  }
  HexSourcesEntry hex;
  ASSERT_TRUE(scan_hex_sources_entry(sorted_line({upper}), hex));
  // Each pair of digits gives one byte, high nibble first. upper begins "01" and ends "9A", giving
  // 0x01 and 0x9A.
  EXPECT_EQ(hex.keys[0][0], 0x01);
  EXPECT_EQ(hex.keys[0][31], 0x9A);
}

TEST(HexSourcesEntry, LeavesOtherSourcesToThePlainRecogniser) {
  const std::string key(64, 'e');
  // A key must be exactly 64 hex digits, so 63 or 65 fail, and a single non-key source declines
  // the whole line. The bad final characters sit just outside the digit and letter ranges: '/' and
  // ':' around 0-9, '@' and 'G' around A-F, '`' and 'g' around a-f. A high byte and a space also
  // fail.
  for (const std::string& line : {
           sorted_line({key.substr(1)}),
           sorted_line({key + "0"}),
           sorted_line({key, "x"}),
           sorted_line({std::string(63, 'e') + "g"}),
           sorted_line({std::string(63, 'e') + "G"}),
           sorted_line({std::string(63, 'e') + "/"}),
           sorted_line({std::string(63, 'e') + ":"}),
           sorted_line({std::string(63, 'e') + "`"}),
           sorted_line({std::string(63, 'e') + "@"}),
           sorted_line({std::string(63, 'e') + "\xe6"}),
           sorted_line({std::string(63, 'e') + " "}),
           sorted_line(std::vector<std::string>(HexSourcesEntry::kMaxKeys + 1, key)),
           sorted_line({key}, " "),
           sorted_line({key}, "\r\r"),
           std::string(R"({"token_count":7,"sources":[")") + key +
               R"("],"tokenizer":"t","revoked":true})",
           std::string(R"({"revoked":true,"sources":[")") + key +
               R"(",],"token_count":5,"tokenizer":"t"})",
           std::string(R"({"revoked":true,"sources":[")") + key + R"("],"token_count":5})",
       }) {
    // The key recogniser also declines what the plain one accepts in the appender's order. It
    // declines trailing bytes other than one \r, a trailing comma, and a missing tokenizer as
    // well.
    HexSourcesEntry hex;
    EXPECT_FALSE(scan_hex_sources_entry(line, hex)) << line;
  }
}

// Random mutations of plain lines: whatever still passes must read the same.
TEST(PlainEntry, MutationsThatStillPassReadTheSame) {
  // The seeds cover key-shaped sources in sorted form with a 19-digit count, and short sources in
  // the appender's order with an empty tokenizer.
  const std::vector<std::string> seeds{
      R"({"revoked":true,"sources":["0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","z"],"token_count":1234567890123456789,"tokenizer":"tok"})",
      R"({"token_count":0,"sources":["a","bb"],"tokenizer":"","revoked":false})",
      R"({"revoked":false,"sources":["0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","FEDCBA9876543210fedcba9876543210FEDCBA9876543210fedcba9876543210"],"token_count":7,"tokenizer":"t"})",
  };
  // The alphabet holds JSON structure characters, whitespace, DEL and high bytes, and number
  // characters. It also holds digits and letters at the hex ranges' edges and the letters of true,
  // false and null, so mutations can both keep and break the shapes.
  const std::string alphabet =
      "\"\\,:[]{}01239aAzZ \t\r\x7f\x80\xff"
      "truefalsn-.eE+"
      "fFgG/:`@";
  const int accepted =
      qm::testing::count_accepted_mutations(seeds, alphabet, 12345, 200000, agrees);
  EXPECT_GT(accepted, 1000);  // the mutations do reach the accepting paths
}

}  // namespace
}  // namespace qm::token_line
