/*
 * Turns hex text into fixed-size source keys, places the binary index file in the store's data
 * directory, and measures how many bytes each kind of reference takes once encoded.
 * parse_source_key gives the Key that lookups take, and encoded_ref_size sums the space that token
 * and shard references need.
 */
#include "binary_index.h"

#include "storage.h"
#include "util/hex.h"

namespace qm::binary_index {

std::optional<Key> parse_source_key(std::string_view text) {
  // A key needs exactly two hex digits per byte, so text of any other length is refused before
  // decoding.
  if (text.size() != 2 * kKeySize) return std::nullopt;
  auto decoded = from_hex(text);
  // The decoded size is checked again so the copy never overruns the fixed-size key.
  if (!decoded || decoded->size() != kKeySize) return std::nullopt;
  Key key;
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

std::filesystem::path index_bin_path(const std::filesystem::path& qm_dir) {
  return storage::data_dir(qm_dir) / kFileName;
}

std::size_t encoded_ref_size(const IndexRef& ref) {
  // A token line reference grows by its tokenizer name's length; every other reference counts as a
  // shard reference of fixed size.
  if (const auto* token = std::get_if<TokenLineRef>(&ref)) {
    return kTokenLineRefFixedSize + token->tokenizer.size();
  }
  return kShardRefSize;
}

Result<std::string> encode_binary_index(std::vector<IndexEntry>) { return fail("not built yet"); }

std::vector<IndexRef> decode_payload(std::span<const std::uint8_t>) { return {}; }

Result<std::uint64_t> write_binary_index(const std::filesystem::path&, std::vector<IndexEntry>) {
  return fail("not built yet");
}

Result<void> append_jsonl_line_offsets(const std::filesystem::path&,
                                       const std::filesystem::path&) {
  return fail("not built yet");
}

Result<std::optional<BinaryIndex>> open_binary_index(const std::filesystem::path&) {
  return fail("not built yet");
}

std::vector<IndexRef> lookup_binary_index(const BinaryIndex&, std::string_view) { return {}; }
std::vector<IndexRef> lookup_binary_index(const BinaryIndex&, const Key&) { return {}; }

}  // namespace qm::binary_index
