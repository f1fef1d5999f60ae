// The content hash: SHA-256 of a value's canonical JSON text, as 64 lowercase hex
// digits. Every identifier of the system (line hashes, author ids, section hashes) is
// one. Pure and safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"
#include "util/error.h"
#include "util/sha256.h"

namespace qm {

// 64 lowercase hexadecimal digits of the SHA-256 of `value`'s canonical text.
std::string compute_hash(const json::JsonValue& value);
// The 32 digest bytes of the same hash.
Digest compute_digest(const json::JsonValue& value);
// The hash of canonical text already written (the caller guarantees it is canonical).
std::string hash_text(std::string_view canonical_text);

// The content hash of the value held in JSON text (a line of a data file), read by the
// reader's rules: the same as compute_hash(parse(text)), without building the value.
// Fails with the reader's error when the text does not parse.
Result<std::string> hash_json_text(std::string_view text, bool check_utf8 = true);
Result<Digest> digest_json_text(std::string_view text, bool check_utf8 = true);

}  // namespace qm
