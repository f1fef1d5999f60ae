// The member reader of the passes over whole layers: which lines it takes, what it keeps
// of the members asked for, and the fixed-name front end the maintenance passes use.
#include "json/member_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qm::member_scan {
namespace {

constexpr std::string_view kNames[] = {"id", "refs"};

struct ReadCase {
  std::string_view line;
  bool parses;
  bool id_present;
  json::Next id_kind;
  std::string_view id_text;
  bool refs_present;
  std::vector<std::string> refs;  // the string elements
};

TEST(MemberReader, KeepsTheTextsOfTheMembersAskedFor) {
  using json::Next;
  for (const ReadCase& c : {
           ReadCase{R"({"id":"ab","refs":["01","02"]})",
                    true,
                    true,
                    Next::String,
                    "ab",
                    true,
                    {"01", "02"}},
           ReadCase{R"({"refs":["01",2,null,["03"],"04"],"x":{"id":"no"}})",
                    true,
                    false,
                    Next::Null,
                    "",
                    true,
                    {"01", "04"}},
           // Escapes are decoded; each decoded text keeps its own bytes.
           ReadCase{R"({"id":"a\u0062","refs":["\u0030","\n"]})",
                    true,
                    true,
                    Next::String,
                    "ab",
                    true,
                    {"0", "\n"}},
           // Of a repeated key the last one counts, whatever the kind.
           ReadCase{R"({"id":"ab","id":7,"refs":["1"],"refs":[]})",
                    true,
                    true,
                    Next::Number,
                    "",
                    true,
                    {}},
           ReadCase{R"({"id":true})", true, true, Next::True, "", false, {}},
           // A value that is not an object parses with every member absent.
           ReadCase{R"(["id","refs"])", true, false, Next::Null, "", false, {}},
           ReadCase{R"("id")", true, false, Next::Null, "", false, {}},
           ReadCase{R"( {"id":"ab"} )", true, true, Next::String, "ab", false, {}},
           ReadCase{R"({"id":"ab"} x)", false, false, Next::Null, "", false, {}},
           ReadCase{R"(["id")", false, false, Next::Null, "", false, {}},
           ReadCase{R"({"id":"ab","refs":[1,]})", false, false, Next::Null, "", false, {}},
           ReadCase{"{\"id\":\"\xff\"}", false, false, Next::Null, "", false, {}},
           ReadCase{"", false, false, Next::Null, "", false, {}},
       }) {
    MemberReader reader;
    Member members[2];
    // A first read leaves state behind that the second must clear.
    ASSERT_TRUE(reader.read(R"({"id":"zz","refs":["9"]})", kNames, members));
    EXPECT_EQ(reader.read(c.line, kNames, members), c.parses) << c.line;
    if (!c.parses) continue;
    EXPECT_EQ(members[0].present, c.id_present) << c.line;
    if (c.id_present) {
      EXPECT_EQ(members[0].kind, c.id_kind) << c.line;
      if (c.id_kind == Next::String) {
        EXPECT_EQ(members[0].text, c.id_text) << c.line;
      }
    }
    EXPECT_EQ(members[1].present, c.refs_present) << c.line;
    EXPECT_EQ(std::vector<std::string>(members[1].texts.begin(), members[1].texts.end()), c.refs)
        << c.line;
  }
}

TEST(MemberReader, SkipsTheUtf8CheckOnlyWhenAsked) {
  MemberReader reader;
  Member members[2];
  const std::string line = "{\"id\":\"\xff\"}";
  EXPECT_FALSE(reader.read(line, kNames, members));
  ASSERT_TRUE(reader.read(line, kNames, members, false));
  EXPECT_EQ(members[0].text, "\xff");
}

TEST(MemberScan, TellsTextsTrueFlagsAndOtherValuesApart) {
  MemberScan scan({"revoked", "orphan", "key"});
  ASSERT_TRUE(scan.read(R"({"key":"k1","orphan":false,"revoked":true,"x":1})"));
  EXPECT_EQ(scan.found(0), Found::True);
  EXPECT_EQ(scan.found(1), Found::Other);
  EXPECT_EQ(scan.found(2), Found::Text);
  EXPECT_EQ(scan.text(2), "k1");
  EXPECT_TRUE(scan.has_text(2));

  ASSERT_TRUE(scan.read(R"({"key":"","revoked":"true"})"));
  EXPECT_EQ(scan.found(0), Found::Text);
  EXPECT_EQ(scan.found(1), Found::Absent);
  EXPECT_FALSE(scan.has_text(2));

  ASSERT_TRUE(scan.read("[1]"));
  EXPECT_EQ(scan.found(0), Found::Absent);
  EXPECT_EQ(scan.found(2), Found::Absent);
  EXPECT_FALSE(scan.read(R"({"key":"k1")"));
}

}  // namespace
}  // namespace qm::member_scan
