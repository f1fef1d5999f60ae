// The plain-shape recogniser of document-index lines against the member reader the
// build falls back on: whatever it accepts must read to the same line_hash and sources.
#include "json/document_line.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/member_scan.h"
#include "mutations.h"

namespace qm::document_line {
namespace {

// Gathers each string element of a JSON array text, so that the recogniser's `sources` slice can
// be compared with the reader's texts as plain vectors.
std::vector<std::string> texts_of(std::string_view list) {
  std::vector<std::string> out;
  json::for_each_text(list, [&](std::string_view text) { out.emplace_back(text); });
  return out;
}

// Checks one line both ways; returns whether the recogniser accepted it.
bool agrees(const std::string& line) {
  // When the recogniser rejects a line, the member reader is not consulted at all, and the false
  // return lets callers assert the rejection.
  const std::optional<PlainDocument> plain = scan_plain_document(line);
  if (!plain) return false;
  // The order of `kNames` decides the slots: `members[0]` receives `line_hash` and `members[1]`
  // receives `sources`.
  static constexpr std::string_view kNames[] = {"line_hash", "sources"};
  member_scan::MemberReader reader;
  member_scan::Member members[2];
  // Anything the recogniser accepts must also be readable by the general reader, with a string
  // `line_hash` and an array `sources`.
  EXPECT_TRUE(reader.read(line, kNames, members)) << line;
  EXPECT_TRUE(members[0].present && members[0].kind == json::Next::String) << line;
  EXPECT_TRUE(members[1].present && members[1].kind == json::Next::Array) << line;
  EXPECT_EQ(members[0].text, plain->line_hash) << line;
  // Both sides are copied into owning strings, so the comparison covers contents only, not where
  // the views point.
  EXPECT_EQ(std::vector<std::string>(members[1].texts.begin(), members[1].texts.end()),
            texts_of(plain->sources))
      << line;
  return true;
}

// The second line covers empty strings, a `true` revoked flag and a source holding a space, all
// still in the plain shape.
TEST(PlainDocument, AcceptsTheShapeTheSystemWrites) {
  EXPECT_TRUE(agrees(R"({"file":"d.jsonl","line_hash":"ab","revoked":false,"sources":[]})"));
  EXPECT_TRUE(agrees(R"({"file":"","line_hash":"","revoked":true,"sources":["a","","b c"]})"));
  const auto plain = scan_plain_document(
      R"({"file":"f","line_hash":"0123456789abcdef0123","revoked":false,"sources":["s1","s2"]})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->line_hash, "0123456789abcdef0123");
  EXPECT_EQ(texts_of(plain->sources), (std::vector<std::string>{"s1", "s2"}));
}

// Each line departs from the written shape in one way: trailing space, carriage return, space
// after a colon, member order, a missing or extra member, null, an escape, a non-ASCII byte, a
// number or trailing comma in `sources`, a non-string `file`, or nothing at all.
TEST(PlainDocument, LeavesEverythingElseToTheReader) {
  for (const char* line : {
           R"({"file":"f","line_hash":"h","revoked":false,"sources":[]} )",
           R"({"file":"f","line_hash":"h","revoked":false,"sources":[]})"
           "\r",
           R"({"file": "f","line_hash":"h","revoked":false,"sources":[]})",
           R"({"line_hash":"h","file":"f","revoked":false,"sources":[]})",
           R"({"file":"f","line_hash":"h","sources":[]})",
           R"({"file":"f","line_hash":"h","revoked":false,"sources":[],"x":1})",
           R"({"file":"f","line_hash":"h","revoked":null,"sources":[]})",
           R"({"file":"f","line_hash":"\u0068","revoked":false,"sources":[]})",
           R"({"file":"f","line_hash":"h","revoked":false,"sources":["a\"b"]})",
           "{\"file\":\"f\",\"line_hash\":\"\xc3\xa9\",\"revoked\":false,\"sources\":[]}",
           R"({"file":"f","line_hash":"h","revoked":false,"sources":[1]})",
           R"({"file":"f","line_hash":"h","revoked":false,"sources":["a",]})",
           R"({"file":1,"line_hash":"h","revoked":false,"sources":[]})",
           "",
       }) {
    // `agrees` returns false only when the recogniser rejected, so this asserts rejection; the
    // general reader is left to handle these lines.
    EXPECT_FALSE(agrees(line)) << line;
  }
}

// Random mutations of plain lines: whatever still passes must read the same.
TEST(PlainDocument, MutationsThatStillPassReadTheSame) {
  // One seed carries a long 64-character source and a second source; the other has an empty file
  // name, `revoked` true and no sources.
  const std::vector<std::string> seeds{
      R"({"file":"data.jsonl","line_hash":"0123456789abcdef","revoked":false,"sources":["0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","z"]})",
      R"({"file":"","line_hash":"ab","revoked":true,"sources":[]})",
  };
  // Structural JSON characters, digits, letters, whitespace, control and high bytes, plus the
  // letters of the literals, so that mutations can also form other keywords.
  const std::string alphabet =
      "\"\\,:[]{}01aZ \t\r\x7f\x80\xff"
      "truefalsn";
  // `agrees` is the predicate, so every mutation the recogniser accepts is also checked against
  // the reader. The fixed seed keeps the run repeatable.
  const int accepted =
      qm::testing::count_accepted_mutations(seeds, alphabet, 54321, 100000, agrees);
  EXPECT_GT(accepted, 1000);  // the mutations do reach the accepting path
}

}  // namespace
}  // namespace qm::document_line
