// The content hash: SHA-256 of a value's canonical JSON text, as 64 lowercase hex
// digits. Every identifier of the system (line hashes, author ids, section hashes) is
// one. Pure and safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"
#include "util/sha256.h"

namespace qm {

// 64 lowercase hexadecimal digits of the SHA-256 of `value`'s canonical text.
std::string compute_hash(const json::JsonValue& value);
// The 32 digest bytes of the same hash.
Digest compute_digest(const json::JsonValue& value);
// The hash of canonical text already written (the caller guarantees it is canonical).
std::string hash_text(std::string_view canonical_text);

}  // namespace qm
