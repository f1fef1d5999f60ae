// The keep test of the purges, beside purge.h: the set of revoked line hashes and the
// test of a line against it, one line at a time or in batches; the rewrites run the batch
// form on the worker pool. Only tests and benchmarks include this header (and purge.cpp,
// which defines it); callers use purge.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/seeded_hash.h"
#include "util/sha256.h"

namespace qm::purge {

// The revoked line hashes as they were collected (texts, compared whole with a line's
// content hash) and, for the keep test, the digests of those that can equal one: only
// 64 lowercase hex digits can. Both are looked up with the process's seed.
class RevokedLines {
 public:
  void insert(std::string_view line_hash);
  void insert(std::string&& line_hash);
  // Room for `count` texts in all, so that a large set is not rehashed as it grows.
  void reserve(std::size_t count);
  bool empty() const { return texts_.empty(); }
  // Distinct texts collected.
  std::size_t size() const { return texts_.size(); }
  bool contains(const Digest& digest) const { return digests_.contains(digest); }

 private:
  struct SeededHash {
    std::size_t operator()(const Digest& digest) const;
  };
  SeededTextSet texts_;
  std::unordered_set<Digest, SeededHash> digests_;
};

// The keep test of one data line: false (purge) exactly when the line parses as one JSON
// value (whitespace around it allowed) whose content hash is in `revoked`, or, for a
// line holding a float that the float rule reads inexactly (digest_json_text's
// *drifts), one of its drift_digests (hash.h) is. A line that does not parse is always kept.
// Thread-safe; reads `revoked` only.
bool line_keep_flag(std::string_view line, const RevokedLines& revoked);
// line_keep_flag of each of `lines`, appended to `keep` (1 keeps); where the processor
// has SHA instructions faster per line than one call each, since digest_json_texts
// hashes several lines' texts at once.
void line_keep_flags(std::span<const std::string_view> lines, const RevokedLines& revoked,
                     std::vector<std::uint8_t>& keep);

}  // namespace qm::purge
