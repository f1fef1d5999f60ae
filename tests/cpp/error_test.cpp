// The error value's messages: context wrapping shows only the outermost, and the one
// filler of message and log templates.
#include "util/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qm {
namespace {

TEST(OpError, ContextBecomesTheOutermostMessage) {
  const OpError wrapped = context(os_error(ENOENT), "opening /x");
  EXPECT_EQ(wrapped.display(), "opening /x");
  EXPECT_EQ(os_error(ENOENT).display(), std::strerror(ENOENT));
}

TEST(Fill, ReplacesEachPlaceholderInOrderAndNeverRereadsAValue) {
  struct Case {
    const char* templ;
    std::initializer_list<std::string_view> values;
    const char* want;
  };
  const Case cases[] = {
      {"purged {} lines from {}", {"3", "data.jsonl"}, "purged 3 lines from data.jsonl"},
      // A path holding the two characters is inserted as it is.
      {"purged {} lines from {}", {"{}", "a{}b"}, "purged {} lines from a{}b"},
      {"author '{}' revoke '{}'", {"x{}", "x{}"}, "author 'x{}' revoke 'x{}'"},
      // Fewer values than placeholders leaves the rest; more values are not used.
      {"{} and {}", {"one"}, "one and {}"},
      {"only {}", {"one", "two"}, "only one"},
      {"no placeholder", {"one"}, "no placeholder"},
      {"{}{}", {"", ""}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fill(c.templ, c.values), c.want) << c.templ;
}

}  // namespace
}  // namespace qm
