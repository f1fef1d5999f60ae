// The generic value's objects: members set and found in key order.
#include <gtest/gtest.h>

#include <string>

#include "json/value.h"
#include "json/writer.h"

namespace qm::json {
namespace {

TEST(JsonValueObject, SetAndFindKeepOrder) {
  JsonValue v = JsonValue::object();
  v.set("b", JsonValue::uint(1));
  v.set("a", JsonValue::uint(2));
  v.set("b", JsonValue::uint(3));
  EXPECT_EQ(to_text(v), R"({"a":2,"b":3})");
  ASSERT_NE(v.find("a"), nullptr);
  EXPECT_EQ(v.find("a")->as_uint(), 2u);
  EXPECT_EQ(v.find("c"), nullptr);
}

}  // namespace
}  // namespace qm::json
