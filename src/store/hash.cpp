#include "store/hash.h"
#include "store/hash_internal.h"

#include <algorithm>

#include "json/canonical.h"
#include "json/canonical_direct.h"
#include "json/number.h"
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

Result<Digest> digest_json_text(std::string_view text, bool check_utf8, unsigned* drifts) {
  std::string& buffer = text_buffer();
  Result<Digest> result = json::canonical_digest(text, buffer, check_utf8, drifts);
  release_if_large(buffer);
  return result;
}

void digest_json_texts(std::span<const std::string_view> lines, std::vector<LineDigest>& out) {
  thread_local std::vector<json::DirectDigest> direct;
  direct.resize(lines.size());
  json::canonical_digests_direct(lines, true, direct);
  out.resize(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    LineDigest& line = out[i];
    if (direct[i].done) {
      line = {direct[i].digest, direct[i].drifts, true};
      continue;
    }
    // What the direct walker leaves to the general one, line by line.
    line.drifts = 0;
    Result<Digest> digest = digest_json_text(lines[i], true, &line.drifts);
    line.ok = digest.has_value();
    if (digest) line.digest = *digest;
  }
}

std::vector<Digest> drift_digests(std::string_view text, const Digest& primary, unsigned drifts,
                                  bool check_utf8) {
  // Rare lines only, so plain buffers of their own: the thread's one holds the caller's
  // text meanwhile only when the caller hashed through it, and it is not kept anyway.
  std::vector<Digest> out;
  auto add = [&](const Digest& digest) {
    if (digest != primary && std::find(out.begin(), out.end(), digest) == out.end()) {
      out.push_back(digest);
    }
  };
  std::string text_a;
  if ((drifts & json::kDriftRounded) != 0 &&
      json::canonicalize_correctly_rounded(text, text_a, check_utf8)) {
    add(sha256(text_a));
  }
  std::string once;
  std::string twice;
  if ((drifts & json::kDriftReread) != 0 && json::canonicalize(text, once, check_utf8) &&
      json::canonicalize(once, twice, false)) {
    add(sha256(twice));
  }
  return out;
}

Result<std::string> hash_json_text(std::string_view text, bool check_utf8) {
  Result<Digest> digest = digest_json_text(text, check_utf8);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return to_hex(*digest);
}

}  // namespace qm
