// The record readers' acceptance rules (from a line and from a value), the record
// writers' exact texts, and the promise that a line reads as a record only if it is
// valid JSON text.
// GCC 12 warns falsely on `"literal" + std::string` once inlined (a known -Wrestrict bug).
#pragma GCC diagnostic ignored "-Wrestrict"

#include "store/records.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"

namespace qm {
namespace {

// Builds the runs of brackets for the nesting-depth cases.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Field order is id, name, email and the revoked flag.
const Author kAuthor{"x", "nm", "e1", false};
const Author kRevokedAuthor{"x", "nm", "e1", true};

TEST(ReadAuthor, AcceptanceTable) {
  struct Case {
    std::string line;
    std::optional<Author> expected;
  };
  // Objects take members in any order, with whitespace around tokens and a trailing CR or LF;
  // arrays are positional with three or four elements. A missing revoked reads as false in both
  // forms.
  const std::vector<Case> cases = {
      {R"({"id":"x","name":"nm","email":"e1"})", kAuthor},
      {R"({"id":"x","name":"nm","email":"e1","revoked":false})", kAuthor},
      {R"({"email":"e1","id":"x","name":"nm","revoked":true})", kRevokedAuthor},
      {R"( { "name" : "nm" , "revoked" : true , "email" : "e1" , "id" : "x" } )", kRevokedAuthor},
      {"{\"id\":\"x\",\"name\":\"nm\",\"email\":\"e1\"}\r", kAuthor},
      {"\t{\"id\":\"x\",\"name\":\"nm\",\"email\":\"e1\"}\n", kAuthor},
      {R"(["x","nm","e1"])", kAuthor},
      {R"(["x","nm","e1",true])", kRevokedAuthor},
      {R"(["x","nm"])", std::nullopt},
      {R"(["x","nm","e1",true,1])", std::nullopt},
      {R"([])", std::nullopt},
      // Unknown members are skipped, whatever they hold.
      {R"({"id":"x","note":{"k":[1,2]},"name":"nm","email":"e1"})", kAuthor},
      {R"({"id":"x","name":"nm","email":"e1","orphan":true,"x":[[[]]],"y":-1.5e-7})", kAuthor},
      {R"({"id":"x","name":"nm","email":"e1","note":1,"note":2})", kAuthor},
      // Escaped keys compare after decoding.
      {R"({"\u0069d":"x","name":"nm","email":"e1"})", kAuthor},
      {R"({"id":"\u0078","name":"nm","email":"e1"})", kAuthor},
      // Strict types, required fields, no duplicates of declared members.
      {R"({"id":"x","name":"nm","email":"e1","revoked":null})", std::nullopt},
      {R"({"id":"x","name":"nm","email":"e1","revoked":0})", std::nullopt},
      {R"({"id":"x","name":"nm","email":"e1","revoked":"true"})", std::nullopt},
      {R"({"id":"x","name":"nm","name":"nm","email":"e1"})", std::nullopt},
      {R"({"id":"x","name":"nm","email":"e1","revoked":false,"revoked":false})", std::nullopt},
      {R"({"id":"x","name":"nm"})", std::nullopt},
      {R"({"id":1,"name":"nm","email":"e1"})", std::nullopt},
      {R"({"id":null,"name":"nm","email":"e1"})", std::nullopt},
      {R"({"id":["x"],"name":"nm","email":"e1"})", std::nullopt},
      {R"(["x","nm",null])", std::nullopt},
      {R"(["x","nm","e1",null])", std::nullopt},
      {R"("x")", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({})", std::nullopt},
      {"", std::nullopt},
  };
  // Each expected value is either the exact Author or nullopt; no partial record comes back.
  for (const auto& c : cases) EXPECT_EQ(read_author(c.line), c.expected) << c.line;
}

TEST(ReadSection, AcceptanceTable) {
  // Fields are section_hash, path, authors, contributors, license and year.
  const Section s{"h", "p", {"a1", "a2"}, {}, "MIT", "2024"};
  struct Case {
    std::string line;
    std::optional<Section> expected;
  };
  // A revoked member is accepted in the object form and dropped; the record has no field for it.
  // The array must have exactly six elements, year must be a string, and contributors is required.
  const std::vector<Case> cases = {
      {R"({"section_hash":"h","path":"p","authors":["a1","a2"],"contributors":[],"license":"MIT","year":"2024"})",
       s},
      // A rewritten shard line: sorted keys, with the added revoked member.
      {R"({"authors":["a1","a2"],"contributors":[],"license":"MIT","path":"p","revoked":true,"section_hash":"h","year":"2024"})",
       s},
      {R"(["h","p",["a1","a2"],[],"MIT","2024"])", s},
      {R"(["h","p",["a1","a2"],[],"MIT"])", std::nullopt},
      {R"(["h","p",["a1","a2"],[],"MIT","2024",1])", std::nullopt},
      {R"({"section_hash":"h","path":"p","authors":["a1","a2"],"contributors":[],"license":"MIT","year":2024})",
       std::nullopt},
      {R"({"section_hash":"h","path":"p","authors":["a1",2],"contributors":[],"license":"MIT","year":"2024"})",
       std::nullopt},
      {R"({"section_hash":"h","path":"p","authors":"a1","contributors":[],"license":"MIT","year":"2024"})",
       std::nullopt},
      {R"({"section_hash":"h","path":"p","authors":["a1","a2"],"license":"MIT","year":"2024"})",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_section(c.line), c.expected) << c.line;
}

TEST(ReadDocumentRecord, AcceptanceTable) {
  // Fields are line_hash, file and sources.
  const DocumentRecord empty{"h", "f", {}};
  const DocumentRecord two{"h", "f", {"s1", "s2"}};
  struct Case {
    std::string line;
    std::optional<DocumentRecord> expected;
  };
  // The object form accepts revoked and ignores it, but sources is required; the array form takes
  // exactly three elements, so even a trailing false is rejected.
  const std::vector<Case> cases = {
      {R"({"file":"f","line_hash":"h","revoked":false,"sources":[]})", empty},
      {R"({"line_hash":"h","file":"f","sources":["s1","s2"]})", two},
      {R"(["h","f",["s1","s2"]])", two},
      {R"({"file":"f","line_hash":"h","revoked":false})", std::nullopt},
      {R"(["h","f"])", std::nullopt},
      {R"(["h","f",[],false])", std::nullopt},
      {R"(["h","f",[1]])", std::nullopt},
      {R"({"file":"f","line_hash":"h","sources":[null]})", std::nullopt},
      {R"({"file":"f","line_hash":"h","sources":[],"sources":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_document_record(c.line), c.expected) << c.line;
    // The value reader agrees wherever the line parses without a repeated member.
    if (c.line.find(R"("sources":[],"sources")") == std::string::npos) {
      // Every other line here is valid JSON, so parsing must succeed and the value reader must
      // give the same result, nullopt included.
      auto value = json::parse(c.line);
      ASSERT_TRUE(value) << c.line;
      EXPECT_EQ(document_record_from_value(*value), c.expected) << c.line;
    }
  }
}

TEST(ReadTokenIndexEntry, AcceptanceTable) {
  // Fields are token_count, sources, tokenizer and revoked; big uses 2^64 - 1, the largest count.
  const TokenIndexEntry e{12, {"s"}, "tok", false};
  const TokenIndexEntry big{18446744073709551615u, {}, "t", true};
  struct Case {
    std::string line;
    std::optional<TokenIndexEntry> expected;
  };
  // Unlike the author's, revoked here is required in both forms, and 2^64 is rejected as one past
  // the range.
  const std::vector<Case> cases = {
      {R"({"token_count":12,"sources":["s"],"tokenizer":"tok","revoked":false})", e},
      {R"({"revoked":false,"sources":["s"],"token_count":12,"tokenizer":"tok"})", e},
      {R"([12,["s"],"tok",false])", e},
      {R"([18446744073709551615,[],"t",true])", big},
      {R"({"token_count":0,"sources":[],"tokenizer":"","revoked":false})",
       TokenIndexEntry{0, {}, "", false}},
      // token_count is an integer token from 0 to 2^64 - 1, nothing else.
      {R"({"token_count":12.0,"sources":["s"],"tokenizer":"tok","revoked":false})", std::nullopt},
      {R"({"token_count":12e0,"sources":["s"],"tokenizer":"tok","revoked":false})", std::nullopt},
      {R"({"token_count":1.2e1,"sources":["s"],"tokenizer":"tok","revoked":false})", std::nullopt},
      {R"({"token_count":-1,"sources":["s"],"tokenizer":"tok","revoked":false})", std::nullopt},
      {R"({"token_count":-0,"sources":["s"],"tokenizer":"tok","revoked":false})", std::nullopt},
      {R"({"token_count":"12","sources":["s"],"tokenizer":"tok","revoked":false})", std::nullopt},
      {R"([18446744073709551616,[],"t",true])", std::nullopt},
      {R"({"token_count":012,"sources":["s"],"tokenizer":"tok","revoked":false})", std::nullopt},
      // revoked is required here.
      {R"({"token_count":12,"sources":["s"],"tokenizer":"tok"})", std::nullopt},
      {R"([12,["s"],"tok"])", std::nullopt},
      {R"([12,["s"],"tok",false,1])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_token_index_entry(c.line), c.expected) << c.line;
}

TEST(ReadTokenIndexEntry, FromValueTakesOnlyUnsignedCounts) {
  // Builds a full object around a given count, so each case varies only the count's kind.
  auto entry_with = [](json::JsonValue count) {
    json::JsonValue v = json::JsonValue::object();
    v.set("token_count", std::move(count));
    v.set("sources", json::JsonValue::array({json::JsonValue::string("s")}));
    v.set("tokenizer", json::JsonValue::string("tok"));
    v.set("revoked", json::JsonValue::boolean(true));
    return v;
  };
  EXPECT_EQ(token_index_entry_from_value(entry_with(json::JsonValue::uint(7))),
            (TokenIndexEntry{7, {"s"}, "tok", true}));
  // A double of 7.0 is rejected even though it is integral; only the unsigned kind passes.
  EXPECT_EQ(token_index_entry_from_value(entry_with(json::JsonValue::number(7.0))), std::nullopt);
  EXPECT_EQ(token_index_entry_from_value(entry_with(json::JsonValue::negative(-7))), std::nullopt);
  EXPECT_EQ(token_index_entry_from_value(entry_with(json::JsonValue::null())), std::nullopt);
  json::JsonValue no_revoked = entry_with(json::JsonValue::uint(7));
  // With revoked gone, the object reader rejects the entry, just as the line reader does.
  no_revoked.as_object().erase(no_revoked.as_object().begin());  // "revoked" sorts first
  EXPECT_EQ(token_index_entry_from_value(no_revoked), std::nullopt);
  auto array = json::parse(R"([7,["s"],"tok",true])");
  EXPECT_EQ(token_index_entry_from_value(*array), (TokenIndexEntry{7, {"s"}, "tok", true}));
  // The array form also needs its fourth element, and a bare number is no record.
  EXPECT_EQ(token_index_entry_from_value(*json::parse(R"([7,["s"],"tok"])")), std::nullopt);
  EXPECT_EQ(token_index_entry_from_value(*json::parse("7")), std::nullopt);
}

// A line that is not valid JSON text never reads as a record, even where the fault is
// in a member the reader does not declare, or after the record's closing brace.
TEST(RecordReaders, OnlyValidJsonReads) {
  // base is an Author object without its closing brace, so each bad line adds its fault and, where
  // needed, the brace.
  const std::string base = R"({"id":"x","name":"nm","email":"e1")";
  // The faults are trailing text, overflow, leading zero, trailing comma, lone surrogate, bad
  // escape, bad or cut UTF-8, raw tab, misspelled literal, NaN, missing colon, non-string key and
  // unclosed object; the depth case counts the object, so 127 brackets make 128 levels and fail
  // while 126 read.
  const std::vector<std::string> bad = {
      base + "}x",
      base + "} {}",
      base + "},",
      base + ",}",
      base + ",\"n\":1e400}",
      base + ",\"n\":01}",
      base + ",\"n\":[1,]}",
      base + ",\"n\":\"\\ud800\"}",
      base + ",\"n\":\"\\q\"}",
      base + ",\"n\":\"\xff\"}",
      base + ",\"\xc3\":1}",
      base + ",\"n\":\"a\tb\"}",
      base + ",\"n\":" + repeat("[", 127) + repeat("]", 127) + "}",  // depth 128 with the object
      base + ",\"n\":nul}",
      base + ",\"n\":NaN}",
      base + ",\"n\" 1}",
      base + ",1:2}",
      base,
      R"(["x","nm","e1"] 1)",
      "[\"x\",\"nm\",\"e1\xc3\"]",
  };
  // Both the parser and read_author must reject each line, so the reader applies full JSON rules
  // even inside the member "n" that it skips.
  for (const auto& line : bad) {
    EXPECT_FALSE(json::parse(line)) << line;
    EXPECT_EQ(read_author(line), std::nullopt) << line;
  }
  // Just inside the limit still reads.
  EXPECT_EQ(read_author(base + ",\"n\":" + repeat("[", 126) + repeat("]", 126) + "}"), kAuthor);
}

// Seeded mutations of valid lines: whenever the line reader accepts one, the text
// parses and the value reader gives the same record.
TEST(RecordReaders, MutatedLinesReadOnlyWhenTheyParse) {
  // The seeds cover the object and array forms of both record kinds, with an escape and an unknown
  // member to disturb.
  const std::vector<std::string> seeds = {
      R"({"file":"f.jsonl","line_hash":"ab12","revoked":false,"sources":["s1","s\u00e92"]})",
      R"(["ab12","f.jsonl",["s1"]])",
      R"({"token_count":12345,"sources":["s1","s2"],"tokenizer":"tok","revoked":true,"x":[1.5,null]})",
      R"([7,[],"t",false])",
  };
  // Structural bytes, digits, literal letters, the UTF-8 bytes of é, a control byte, CR and tab
  // make mutations likely to produce lines that are nearly valid.
  const std::string alphabet = "{}[]\",:\\ 0123456789.eE-+truefalsnl\xc3\xa9\x01\r\t";
  // A fixed seed makes every failing line reproducible.
  std::mt19937 rng(20240611);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string line = seeds[rng() % seeds.size()];
    // Each round makes one to three edits, each replacing, inserting or deleting one byte at a
    // random position.
    int edits = 1 + static_cast<int>(rng() % 3);
    // The emptiness check keeps rng() % line.size() from dividing by zero after deletions.
    for (int k = 0; k < edits && !line.empty(); ++k) {
      std::size_t at = rng() % line.size();
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          line[at] = c;
          break;
        case 1:
          line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          line.erase(at, 1);
          break;
      }
    }
    auto doc = read_document_record(line);
    auto entry = read_token_index_entry(line);
    // Rejected lines prove nothing here; only acceptances are checked.
    if (!doc && !entry) continue;
    ++accepted;
    // An accepted line must parse, and the value reader must return the identical record.
    auto value = json::parse(line);
    ASSERT_TRUE(value) << line;
    if (doc) {
      EXPECT_EQ(document_record_from_value(*value), doc) << line;
    }
    if (entry) {
      EXPECT_EQ(token_index_entry_from_value(*value), entry) << line;
    }
  }
  // At least 100 acceptances out of 20000 rounds keep the checks from passing vacuously.
  EXPECT_GT(accepted, 100);
}

TEST(RecordWriters, ExactTexts) {
  // The author writer always emits revoked, false included, in the fixed order id, name, email,
  // revoked.
  EXPECT_EQ(author_to_json(kAuthor), R"({"id":"x","name":"nm","email":"e1","revoked":false})");
  EXPECT_EQ(
      author_to_json(Author{"i", "N\"\\\x01\xc3\xa9", "e", true}),
      "{\"id\":\"i\",\"name\":\"N\\\"\\\\\\u0001\xc3\xa9\",\"email\":\"e\",\"revoked\":true}");
  EXPECT_EQ(
      section_to_json(Section{"h", "p", {"a1", "a2"}, {}, "MIT", "2024"}),
      R"({"section_hash":"h","path":"p","authors":["a1","a2"],"contributors":[],"license":"MIT","year":"2024"})");
  // The writer appends to out, so "pre" survives; the tokenizer's LF is written as \n, and 2^64 -
  // 1 is written in full.
  std::string out = "pre";
  token_index_entry_to_json(TokenIndexEntry{18446744073709551615u, {"s"}, "t\n", true}, out);
  EXPECT_EQ(
      out,
      R"(pre{"token_count":18446744073709551615,"sources":["s"],"tokenizer":"t\n","revoked":true})");
  // Texts made from values come out with keys sorted, revoked first for the entry, and the
  // document value has no revoked member.
  EXPECT_EQ(json::to_text(document_record_to_value(DocumentRecord{"h", "f", {"s1"}})),
            R"({"file":"f","line_hash":"h","sources":["s1"]})");
  EXPECT_EQ(json::to_text(token_index_entry_to_value(TokenIndexEntry{5, {}, "t", false})),
            R"({"revoked":false,"sources":[],"token_count":5,"tokenizer":"t"})");
}

TEST(RecordWriters, WrittenLinesReadBack) {
  // The round trips cover non-ASCII text, tab, quote, backslash, byte 0x1f, empty strings and
  // empty lists, through both the line and value paths.
  const Author a{"id\u00e9", "na\tme", "e\"m", true};
  EXPECT_EQ(read_author(author_to_json(a)), a);
  const Section s{"h", "p\\q", {}, {"c\x1f"}, "", "1999"};
  EXPECT_EQ(read_section(section_to_json(s)), s);
  const TokenIndexEntry e{0, {"x", "y"}, "tok", false};
  std::string line;
  token_index_entry_to_json(e, line);
  EXPECT_EQ(read_token_index_entry(line), e);
  const DocumentRecord d{"h", "f", {"s"}};
  EXPECT_EQ(read_document_record(json::to_text(document_record_to_value(d))), d);
  EXPECT_EQ(document_record_from_value(document_record_to_value(d)), d);
  EXPECT_EQ(token_index_entry_from_value(token_index_entry_to_value(e)), e);
}

}  // namespace
}  // namespace qm
