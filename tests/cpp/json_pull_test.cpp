// The pull parser as the record readers use it: skipping a value checks it as reading it
// would, with the reader's message.
// GCC 12 warns falsely on `"literal" + std::string` once inlined (a known -Wrestrict bug).
#pragma GCC diagnostic ignored "-Wrestrict"
#include <gtest/gtest.h>

#include <string>

#include "json/pull.h"
#include "json_text.h"

namespace qm::json {
namespace {

using test_text::error_of;

TEST(JsonPull, SkipValueChecksWhatItSkips) {
  for (std::string text : {"{\"a\":[1,{\"b\":\"\\u00e9\"}],\"c\":null}", "[true,false,-0.5e3]"}) {
    Pull pull(text, true);
    EXPECT_TRUE(pull.skip_value() && pull.finish()) << text;
  }
  for (std::string text : {"[1e400]", "[\"\\ud800\"]", "{\"a\":01}", "[\"\xff\"]"}) {
    Pull pull(text, true);
    EXPECT_FALSE(pull.skip_value()) << text;
    EXPECT_EQ(pull.error().display(), error_of(text));
  }
}

}  // namespace
}  // namespace qm::json
