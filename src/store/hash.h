// The content hash: SHA-256 of a value's canonical JSON text, as 64 lowercase hex
// digits. Every identifier of the system (line hashes, author ids, section hashes) is
// one. Pure and safe on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "util/error.h"
#include "util/sha256.h"

namespace qm {

// 64 lowercase hexadecimal digits of the SHA-256 of `value`'s canonical text.
std::string compute_hash(const json::JsonValue& value);
// The 32 digest bytes of the same hash.
Digest compute_digest(const json::JsonValue& value);

// The content hash of the value held in JSON text (a line of a data file), read by the
// reader's rules: the same as compute_hash(parse(text)), without building the value.
// Fails with the reader's error when the text does not parse.
// On success `*drifts`, when given, is nonzero exactly when the text holds a float that
// the float rule reads other than as the nearest double, or whose canonical text it
// reads as another double: then drift_digests has something to give.
Result<Digest> digest_json_text(std::string_view text, bool check_utf8 = true,
                                unsigned* drifts = nullptr);

// digest_json_text of each of a batch of lines (check_utf8 on), in order: for line i,
// out[i].ok says whether it reads, and then digest and drifts are what digest_json_text
// gives. Faster per line than one call each where the processor has SHA instructions:
// several lines' texts are hashed at once. `out` is resized to the batch.
struct LineDigest {
  Digest digest;
  unsigned drifts = 0;
  bool ok = false;
};
void digest_json_texts(std::span<const std::string_view> lines, std::vector<LineDigest>& out);

// The float rule does not round correctly, so the value a line was tracked under can
// be a neighbour of the one the line reads as: the line was written from a double the
// rule then read back as another, or a value read from it by the rule was written out
// and read again before it was tracked. For a text that reads (digest_json_text gave
// `primary` and set `drifts`) these are the digests of
//   (a) the canonical text of its value with every float read correctly rounded, where
//       `drifts` holds json::kDriftRounded, and
//   (b) its canonical text read again by the rule, where it holds json::kDriftReread,
// each once and none equal to `primary`, in that order; (a) is left out when a float
// lies past the largest double, (b) when the canonical text does not read again.
std::vector<Digest> drift_digests(std::string_view text, const Digest& primary, unsigned drifts,
                                  bool check_utf8 = true);

}  // namespace qm
