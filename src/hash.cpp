#include "hash.h"

#include "json/canonical.h"
#include "json/writer.h"
#include "util/hex.h"

namespace qm {

namespace {

// The canonical text is only ever hashed, never kept, so each thread reuses one
// buffer; one that grew past this is released so a single huge value does not pin it.
constexpr std::size_t kKeptBufferBytes = 1 << 20;

std::string& text_buffer() {
  thread_local std::string buffer;
  buffer.clear();
  if (buffer.capacity() < 128) buffer.reserve(128);
  return buffer;
}

void release_if_large(std::string& buffer) {
  if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
}

template <class Fn>
auto with_canonical_text(const json::JsonValue& value, Fn&& fn) {
  std::string& buffer = text_buffer();
  json::write(value, buffer);
  auto result = fn(std::string_view(buffer));
  release_if_large(buffer);
  return result;
}

}  // namespace

Digest compute_digest(const json::JsonValue& value) {
  return with_canonical_text(value, [](std::string_view text) { return sha256(text); });
}

std::string compute_hash(const json::JsonValue& value) { return to_hex(compute_digest(value)); }

std::string hash_text(std::string_view canonical_text) { return to_hex(sha256(canonical_text)); }

Result<Digest> digest_json_text(std::string_view text, bool check_utf8) {
  std::string& buffer = text_buffer();
  Result<Digest> result = json::canonical_digest(text, buffer, check_utf8);
  release_if_large(buffer);
  return result;
}

Result<std::string> hash_json_text(std::string_view text, bool check_utf8) {
  Result<Digest> digest = digest_json_text(text, check_utf8);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return to_hex(*digest);
}

}  // namespace qm
