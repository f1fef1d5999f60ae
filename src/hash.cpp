#include "hash.h"

#include "json/writer.h"
#include "util/hex.h"

namespace qm {

namespace {

// The canonical text is only ever hashed, never kept, so each thread reuses one
// buffer; one that grew past this is released so a single huge value does not pin it.
constexpr std::size_t kKeptBufferBytes = 1 << 20;

template <class Fn>
auto with_canonical_text(const json::JsonValue& value, Fn&& fn) {
  thread_local std::string buffer;
  buffer.clear();
  if (buffer.capacity() < 128) buffer.reserve(128);
  json::write(value, buffer);
  auto result = fn(std::string_view(buffer));
  if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
  return result;
}

}  // namespace

Digest compute_digest(const json::JsonValue& value) {
  return with_canonical_text(value, [](std::string_view text) { return sha256(text); });
}

std::string compute_hash(const json::JsonValue& value) { return to_hex(compute_digest(value)); }

std::string hash_text(std::string_view canonical_text) { return to_hex(sha256(canonical_text)); }

}  // namespace qm
