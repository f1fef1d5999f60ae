// The byte prefilter in its single- and multi-value forms, both spellings, and its walks
// over candidate lines.
#include "util/prefilter.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/lines.h"

namespace {

using qm::scan::Spelling;

// Which lines of `data` the prefilter lets through for `needles`.
std::vector<std::string> candidates(std::string_view data, std::vector<std::string> needles,
                                    Spelling spelling = Spelling::MayEscape) {
  // The filter is built over the whole buffer but asked one line at a time, so this helper checks
  // the per-line query; the tests below hold the skipping walk, for_each_candidate, to the same
  // answers.
  qm::scan::LinePrefilter filter(data, std::move(needles), spelling);
  std::vector<std::string> kept;
  qm::for_each_jsonl_line(data, [&](std::string_view line) {
    if (filter.candidate(line)) kept.emplace_back(line);
  });
  return kept;
}

TEST(LinePrefilter, KeepsEveryLineThatCanMatch) {
  const std::string data =
      "{\"a\":\"x\"}\n"
      "{\"a\":\"y\"}\n"
      "{\"a\":\"\\u0078\"}\n"
      "{\"a\":\"xx\"}\n"
      "{\"b\":\"y\",\"c\":\"x\"}\n";
  using V = std::vector<std::string>;
  EXPECT_EQ(candidates(data, {"\"x\""}),
            (V{"{\"a\":\"x\"}", "{\"a\":\"\\u0078\"}", "{\"b\":\"y\",\"c\":\"x\"}"}));
  // Adding "y" brings in the second line only; "xx" still matches neither needle.
  EXPECT_EQ(
      candidates(data, {"\"x\"", "\"y\""}),
      (V{"{\"a\":\"x\"}", "{\"a\":\"y\"}", "{\"a\":\"\\u0078\"}", "{\"b\":\"y\",\"c\":\"x\"}"}));
  // An empty needle list filters nothing: all five lines pass.
  EXPECT_EQ(candidates(data, {}).size(), 5u);
  // No line holds "zz", so only the escaped line passes, on its backslash.
  EXPECT_EQ(candidates(data, {"\"zz\""}), (V{"{\"a\":\"\\u0078\"}"}));
  // An empty needle occurs in every line, so every line passes.
  EXPECT_EQ(candidates(data, {""}).size(), 5u);
  // The walk that skips between hits gives every line too, empty ones skipped.
  std::vector<std::string> walked;
  // The buffer opens with LF, holds a CRLF line and an empty line, and has no final LF; the walk
  // must return the two nonempty lines with the CR dropped.
  qm::scan::LinePrefilter every("\n{\"a\":1}\r\n\n{}", {"\"zz\"", ""});
  every.for_each_candidate([&](std::string_view line) { walked.emplace_back(line); });
  EXPECT_EQ(walked, (V{"{\"a\":1}", "{}"}));
}

// A random buffer of short and long lines (CRs, empty lines, no final LF at times) over
// `alphabet` and a backslash, with `pieces` dropped in now and then.
std::string random_lines(std::mt19937& rng, const std::string& alphabet,
                         const std::vector<std::string>& pieces) {
  // With zero lines, which happens one time in twelve, the buffer comes out empty.
  std::string data;
  for (int line = 0, lines = static_cast<int>(rng() % 12); line < lines; ++line) {
    // About one line in four gets up to 89 units, the rest up to 11; a unit is one byte or a whole
    // piece, so lines can run longer than that in bytes.
    const int len = static_cast<int>(rng() % (rng() % 4 == 0 ? 90 : 12));
    for (int c = 0; c < len; ++c) {
      // The modulus is alphabet.size() + 1 over alphabet plus a backslash, so the backslash is as
      // likely as each alphabet byte; a piece is chosen for about one unit in 25.
      data += rng() % 25 == 0 ? pieces[rng() % pieces.size()]
                              : std::string(1, (alphabet + "\\")[rng() % (alphabet.size() + 1)]);
    }
    // One line in five ends with a CR, which becomes a CRLF ending when an LF follows.
    if (rng() % 5 == 0) data += '\r';
    // Every line but the last gets an LF, and the last gets one half of the time, so some buffers
    // end mid-line.
    if (line + 1 < lines || rng() % 2) data += '\n';
  }
  return data;
}

// The lines of `data` that hold one of `needles`, or a backslash when that counts.
std::vector<std::string> reference(std::string_view data, const std::vector<std::string>& needles,
                                   Spelling spelling) {
  std::vector<std::string> expected;
  qm::for_each_jsonl_line(data, [&](std::string_view line) {
    // Under MayEscape any backslash could start an escape that spells needle bytes, so such a line
    // counts whatever it holds; Verbatim counts only literal occurrences.
    bool hit = spelling == Spelling::MayEscape && line.find('\\') != std::string_view::npos;
    for (const std::string& needle : needles)
      hit = hit || line.find(needle) != std::string_view::npos;
    if (hit) expected.emplace_back(line);
  });
  return expected;
}

// Each round checks three routes against one reference: the per-line query, the whole-buffer walk,
// and holds_any with the backslash rule added by hand.
TEST(LinePrefilter, BothWalksGiveTheLinesThatHoldANeedleOrABackslash) {
  // Needles of every length placed across the blocks the search steps in, against a
  // plain reference, in both spellings.
  std::mt19937 rng(77);
  const std::string alphabet = "ab\"xy:,{}";
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> needles;
    // Each round uses one to three needles.
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) {
      std::string needle;
      // One needle in eight is 16 to 21 bytes long (1 + 15 + 0..5), the rest 1 to 6 bytes.
      for (int c = 0, len = 1 + static_cast<int>(rng() % 8 == 0 ? 15 + rng() % 6 : rng() % 6);
           c < len; ++c) {
        needle += alphabet[rng() % alphabet.size()];
      }
      needles.push_back(needle);
    }
    // The needles double as the pieces dropped into the data, so hits occur often instead of by
    // chance.
    const std::string data = random_lines(rng, alphabet, needles);
    for (Spelling spelling : {Spelling::MayEscape, Spelling::Verbatim}) {
      const std::vector<std::string> expected = reference(data, needles, spelling);
      ASSERT_EQ(candidates(data, needles, spelling), expected) << data;
      std::vector<std::string> walked;
      qm::scan::LinePrefilter filter(data, needles, spelling);
      filter.for_each_candidate([&](std::string_view line) { walked.emplace_back(line); });
      ASSERT_EQ(walked, expected) << data;
      std::vector<std::string> held;
      qm::for_each_jsonl_line(data, [&](std::string_view line) {
        // holds_any takes no spelling, so the backslash rule is applied here to match the
        // reference.
        if ((spelling == Spelling::MayEscape && line.find('\\') != std::string_view::npos) ||
            qm::scan::holds_any(line, needles)) {
          held.emplace_back(line);
        }
      });
      ASSERT_EQ(held, expected) << data;
    }
  }
}

// find_needle returns the first position at or after from, or data.size() when there is none:
// "tru" gives 3, and the empty data gives 0.
TEST(LinePrefilter, FindNeedleAndHoldsAny) {
  struct Case {
    std::string_view data;
    std::string_view needle;
    std::size_t from;
    std::size_t found;
  };
  // The quoted "abcd" starts at 40, so a search from 41 finds nothing and returns the full length,
  // 86.
  const std::string long_text = std::string(40, 'x') + "\"abcd\"" + std::string(40, 'x');
  // A needle long enough for the library's search, its first bytes repeated before it.
  const std::string hash(64, 'e');
  std::string quoted = "\"";
  quoted += hash;
  quoted += '"';
  // The shard opens with a quote and 63 'e' bytes, matching the needle's first 64 bytes before
  // failing on the 'f'; the real needle then starts at 67 (quote, 63 e, f, quote, comma), and a
  // search from 68 runs to the end.
  std::string shard = "\"";
  shard.append(63, 'e');
  shard += "f\",";
  shard += quoted;
  const Case cases[] = {
      {"true", "true", 0, 0},
      {"xtrue", "true", 0, 1},
      {"tru", "true", 0, 3},
      {"truetrue", "true", 1, 4},
      {"abc", "", 2, 2},
      {"", "a", 0, 0},
      {long_text, "\"abcd\"", 0, 40},
      {long_text, "\"abcd\"", 41, long_text.size()},
      {shard, quoted, 0, 67},
      {shard, quoted, 68, shard.size()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qm::scan::find_needle(c.data, c.needle, c.from), c.found)
        << c.data << " " << c.needle;
  }
  // "tru" does not hold "true", and an empty needle list holds nothing; note that LinePrefilter
  // with no needles keeps every line instead.
  EXPECT_TRUE(qm::scan::holds_any("{\"revoked\":true}", {"false", "true"}));
  EXPECT_FALSE(qm::scan::holds_any("{\"revoked\":tru}", {"false", "true"}));
  EXPECT_FALSE(qm::scan::holds_any("{}", {}));
  EXPECT_TRUE(qm::scan::holds_any("", {""}));
}

// Any value holding a quote, a backslash or a control byte gets no needle, since its JSON spelling
// would differ from the literal bytes.
TEST(LinePrefilter, QuotedNeedleRefusesValuesThatNeedEscapes) {
  EXPECT_EQ(qm::scan::quoted_needle("ada"), "\"ada\"");
  EXPECT_EQ(qm::scan::quoted_needle(""), "\"\"");
  EXPECT_EQ(qm::scan::quoted_needle("a\"b"), std::nullopt);
  EXPECT_EQ(qm::scan::quoted_needle("a\\b"), std::nullopt);
  EXPECT_EQ(qm::scan::quoted_needle("a\nb"), std::nullopt);
}

// The lines of `data` that hold one of `values` between two quotes, or that count for
// their backslash: what both forms of the prefilter must keep.
std::vector<std::string> quoted_reference(std::string_view data,
                                          const std::vector<std::string>& values,
                                          Spelling spelling) {
  // Under MayEscape, values that need escapes get no needle; their lines are still kept by the
  // backslash rule, because an escaped spelling always has a backslash.
  std::vector<std::string> needles;
  for (const std::string& value : values) {
    if (spelling == Spelling::MayEscape) {
      if (auto needle = qm::scan::quoted_needle(value)) needles.push_back(*needle);
    } else if (value.find('\n') == std::string::npos) {
      needles.push_back('"' + value + '"');
    }
  }
  return reference(data, needles, spelling);
}

// Whole-buffer walk of the set.
std::vector<std::string> set_walk(std::string_view data, const qm::scan::QuotedValueSet& set) {
  std::vector<std::string> walked;
  set.for_each_candidate(data, [&](std::string_view line) { walked.emplace_back(line); });
  return walked;
}

// The same set asked line by line.
std::vector<std::string> set_lines(std::string_view data, const qm::scan::QuotedValueSet& set) {
  std::vector<std::string> kept;
  qm::for_each_jsonl_line(data, [&](std::string_view line) {
    if (set.candidate(line)) kept.emplace_back(line);
  });
  return kept;
}

// CandidateLines pairs the value list with the set and is then asked line by line.
std::vector<std::string> line_by_line(std::string_view data, const std::vector<std::string>& values,
                                      const qm::scan::QuotedValueSet& set, Spelling spelling) {
  qm::scan::CandidateLines lines(data, values, set, spelling);
  std::vector<std::string> kept;
  qm::for_each_jsonl_line(data, [&](std::string_view line) {
    if (lines.candidate(line)) kept.emplace_back(line);
  });
  return kept;
}

// Free-function walk over the buffer using the value list and the set.
std::vector<std::string> front(std::string_view data, const std::vector<std::string>& values,
                               const qm::scan::QuotedValueSet& set, Spelling spelling) {
  std::vector<std::string> walked;
  qm::scan::for_each_candidate_line(
      data, values, set, [&](std::string_view line) { walked.emplace_back(line); }, spelling);
  return walked;
}

TEST(QuotedValueSet, BothWalksKeepTheLinesHoldingAQuotedValue) {
  // Values of a few lengths (the paired walk), of many lengths and of lengths beyond
  // the look-ahead (a line at a time), some needing escapes, over lines long enough to
  // cross the 64-byte blocks and the chunks of blocks.
  std::mt19937 rng(91);
  const std::string alphabet = "ab\"x:,";
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> values;
    // Kind 0 uses values of 1 to 3 bytes, kind 1 of 0 to 13 bytes, kinds 2 and 3 of 1 to 4, and
    // kind 3 also makes its first value 700 bytes long.
    const int kind = round % 4;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 12); k < n; ++k) {
      std::size_t len = kind == 0 ? 1 + rng() % 3 : kind == 1 ? rng() % 14 : 1 + rng() % 4;
      if (kind == 3 && k == 0) len = 700;  // past what the paired walk can see
      std::string value;
      for (std::size_t c = 0; c < len; ++c)
        value += (alphabet + "\\")[rng() % (alphabet.size() + 1)];
      values.push_back(value);
    }
    std::vector<std::string> pieces;
    // The quoted values are dropped into the data, so lines that hold them turn up often.
    for (const std::string& value : values) pieces.push_back('"' + value + '"');
    std::string data = random_lines(rng, alphabet, pieces);
    // In one round in three, 4000 to 8999 'x' bytes are put in front, so the first line crosses
    // many blocks and chunks.
    if (rng() % 3 == 0) data = std::string(4000 + rng() % 5000, 'x') + data;
    for (Spelling spelling : {Spelling::MayEscape, Spelling::Verbatim}) {
      const qm::scan::QuotedValueSet set(values, spelling);
      const std::vector<std::string> expected = quoted_reference(data, values, spelling);
      // Exact agreement is required for Verbatim in every round and for MayEscape only in kinds 0
      // and 1.
      if (spelling == Spelling::Verbatim || kind < 2) {
        ASSERT_EQ(set_walk(data, set), expected) << data;
        ASSERT_EQ(set_lines(data, set), expected) << data;
        ASSERT_EQ(front(data, values, set, spelling), expected) << data;
        ASSERT_EQ(line_by_line(data, values, set, spelling), expected) << data;
        // The set still holds every value, yet the results must follow the single value passed, so
        // the kept lines depend on the list given, not on the set's full contents.
        const std::vector<std::string> few(values.begin(), values.begin() + 1);
        const std::vector<std::string> few_expected = quoted_reference(data, few, spelling);
        ASSERT_EQ(front(data, few, set, spelling), few_expected) << data;
        ASSERT_EQ(line_by_line(data, few, set, spelling), few_expected) << data;
      } else {
        // Too many lengths to pair quotes: every line may be kept, never fewer.
        const std::vector<std::string> walked = set_walk(data, set);
        // Here the walk need only keep at least the reference lines, while the per-line forms must
        // agree exactly with the walk.
        ASSERT_GE(walked.size(), expected.size()) << data;
        ASSERT_EQ(set_lines(data, set), walked) << data;
        ASSERT_EQ(line_by_line(data, values, set, spelling), walked) << data;
      }
    }
  }
}

TEST(QuotedValueSet, ValueNeedlesFollowTheSpelling) {
  using V = std::vector<std::string>;
  const V values{"abcdef", "", "a\"b", "a\\b", "a\nb", "tab\t"};
  // From six values, MayEscape keeps two: the quote, backslash, newline and tab values all need
  // escapes. Verbatim keeps five and drops only the value with an LF.
  EXPECT_EQ(qm::scan::value_needles(values, Spelling::MayEscape), (V{"\"abcdef\"", "\"\""}));
  EXPECT_EQ(qm::scan::value_needles(values, Spelling::Verbatim),
            (V{"\"abcdef\"", "\"\"", "\"a\"b\"", "\"a\\b\"", "\"tab\t\""}));
}

TEST(QuotedValueSet, SpellingDecidesLinesWithEscapes) {
  const std::string data =
      "{\"s\":[\"abcdef\"]}\n"
      "{\"s\":[\"\\u0061bcdef\"]}\n"
      "{\"s\":[\"a\\\"b\"]}\n"
      "{\"s\":[\"abcdefg\"]}\n"
      "{\"s\":[\"x\"]}\n";
  using V = std::vector<std::string>;
  const V values{"abcdef", "a\\\"b", "x", "q\nq"};
  const V verbatim{"{\"s\":[\"abcdef\"]}", "{\"s\":[\"a\\\"b\"]}", "{\"s\":[\"x\"]}"};
  const V escapes{"{\"s\":[\"abcdef\"]}", "{\"s\":[\"\\u0061bcdef\"]}", "{\"s\":[\"a\\\"b\"]}",
                  "{\"s\":[\"x\"]}"};
  const qm::scan::QuotedValueSet set(values, Spelling::Verbatim);
  EXPECT_EQ(set_walk(data, set), verbatim);
  EXPECT_EQ(set_lines(data, set), verbatim);
  EXPECT_EQ(front(data, values, set, Spelling::Verbatim), verbatim);
  // Leaving out "q\nq" changes nothing, since it could never match.
  const V few(values.begin(), values.begin() + 3);
  EXPECT_EQ(front(data, few, set, Spelling::Verbatim), verbatim);
  const qm::scan::QuotedValueSet escaped(values);
  EXPECT_EQ(set_walk(data, escaped), escapes);
  EXPECT_EQ(front(data, few, escaped, Spelling::MayEscape), escapes);
  // Unlike LinePrefilter, no values, or only a value with an LF, keeps no line at all.
  EXPECT_TRUE(front(data, {}, set, Spelling::Verbatim).empty());
  EXPECT_TRUE(front(data, {"q\nq"}, set, Spelling::Verbatim).empty());
}

}  // namespace
