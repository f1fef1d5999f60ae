// The purges' keep test: the batch form (line_keep_flags) against the line-by-line one
// (line_keep_flag), for plain lines, lines whose floats drift and lines that do not read.
// GCC 12 warns falsely on string appends once inlined (a known -Wrestrict bug).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "maintain/purge_internal.h"
#include "store/hash.h"
#include "store/hash_internal.h"
#include "util/hex.h"

namespace qm {
namespace {

TEST(KeepTest, BatchFlagsAsTheLineByLineTest) {
  // Revoked: the digest of a plain line, and a drift digest of a line whose floats
  // drift; kept: lines that do not read, and the rest.
  const std::string drifting = "[7.721876539108462e-81]";
  const std::vector<std::string> texts = {
      "{\"b\":1, \"a\":2}", drifting,    "not json", "{\"a\":2,\"b\":1}",
      "[1.602176634e-19]",  "{\"c\":3}", "[0.5]",    "{"};
  unsigned drifts = 0;
  const Digest drift_primary = *digest_json_text(drifting, true, &drifts);
  purge::RevokedLines revoked;
  revoked.insert(hash_json_text("{\"a\":2,\"b\":1}").value());
  revoked.insert(to_hex(drift_digests(drifting, drift_primary, drifts).back()));
  const std::vector<std::string_view> lines(texts.begin(), texts.end());
  std::vector<std::uint8_t> keep = {9};  // flags are appended
  purge::line_keep_flags(lines, revoked, keep);
  ASSERT_EQ(keep.size(), lines.size() + 1);
  EXPECT_EQ(keep[0], 9);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(keep[i + 1], purge::line_keep_flag(lines[i], revoked) ? 1 : 0) << lines[i];
  }
  EXPECT_EQ(keep, (std::vector<std::uint8_t>{9, 0, 0, 1, 0, 1, 1, 1, 1}));
  // Nothing revoked keeps every line, unread.
  keep.clear();
  purge::line_keep_flags(lines, purge::RevokedLines{}, keep);
  EXPECT_EQ(keep, std::vector<std::uint8_t>(lines.size(), 1));
}

}  // namespace
}  // namespace qm
