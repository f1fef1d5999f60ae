// The plain-shape recogniser of token-index lines against the record reader and the
// canonical writer: whatever it accepts must read as the same entry, and a sorted-form
// line must be its own canonical text.
#include "token_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "json/canonical.h"
#include "records.h"

namespace qm::token_line {
namespace {

std::vector<std::string> sources_of(std::string_view list) {
  std::vector<std::string> out;
  for_each_source(list, [&](std::string_view s) { out.emplace_back(s); });
  return out;
}

// Checks one line both ways; returns whether the recogniser accepted it.
bool agrees(const std::string& line) {
  const std::optional<PlainEntry> plain = scan_plain_entry(line);
  const std::optional<TokenIndexEntry> read = read_token_index_entry(line);
  if (!plain) return false;
  EXPECT_TRUE(read.has_value()) << line;
  if (!read) return true;
  EXPECT_EQ(plain->revoked, read->revoked) << line;
  EXPECT_EQ(plain->token_count, read->token_count) << line;
  EXPECT_EQ(std::string(plain->tokenizer), read->tokenizer) << line;
  EXPECT_EQ(sources_of(plain->sources), read->sources) << line;
  if (plain->form == Form::Sorted && !line.ends_with('\r')) {
    std::string canonical;
    EXPECT_TRUE(json::canonicalize(line, canonical).has_value()) << line;
    EXPECT_EQ(canonical, line);
  }
  return true;
}

TEST(PlainEntry, AcceptsTheTwoShapesTheSystemWrites) {
  const std::string h(64, 'a');
  EXPECT_TRUE(agrees(R"({"revoked":false,"sources":[],"token_count":0,"tokenizer":""})"));
  EXPECT_TRUE(agrees(R"({"revoked":true,"sources":[")" + h + R"(","x y"],"token_count":18446744073709551,"tokenizer":"t"})"));
  EXPECT_TRUE(agrees(R"({"token_count":7,"sources":[")" + h + R"("],"tokenizer":"t","revoked":true})"));
  EXPECT_TRUE(agrees(R"({"token_count":7,"sources":["a","b","c"],"tokenizer":"t","revoked":false})" "\r"));
  EXPECT_EQ(sources_of(scan_plain_entry(R"({"revoked":true,"sources":["a","","~"],"token_count":1,"tokenizer":"t"})")->sources),
            (std::vector<std::string>{"a", "", "~"}));
}

TEST(PlainEntry, LeavesEverythingElseToTheReader) {
  for (const char* line : {
           R"({"revoked":false,"sources":[],"token_count":0,"tokenizer":"t"} )",
           R"({"revoked":false,"sources":[],"token_count":0,"tokenizer":"t"})" "\r\r",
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
    EXPECT_FALSE(agrees(line)) << line;
  }
}

// Random mutations of plain lines: whatever still passes must read the same.
TEST(PlainEntry, MutationsThatStillPassReadTheSame) {
  const std::vector<std::string> seeds{
      R"({"revoked":true,"sources":["0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","z"],"token_count":1234567890123456789,"tokenizer":"tok"})",
      R"({"token_count":0,"sources":["a","bb"],"tokenizer":"","revoked":false})",
  };
  const std::string alphabet = "\"\\,:[]{}01239aAzZ \t\r\x7f\x80\xff" "truefalsn-.eE+";
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string line = seeds[round % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % (line.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          if (at < line.size()) line[at] = c;
          break;
        case 1: line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default:
          if (at < line.size()) line.erase(at, 1);
      }
    }
    if (agrees(line)) ++accepted;
  }
  EXPECT_GT(accepted, 1000);  // the mutations do reach the accepting paths
}

}  // namespace
}  // namespace qm::token_line
