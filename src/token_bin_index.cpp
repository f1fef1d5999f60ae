/*
 * Locates a tokenizer's binary token index as one file beside its pid files in <qm_dir>/.qm. Every
 * other operation here reads and writes nothing: encoding, header decoding, building, opening and
 * flag writes return the failure "not built yet", lookups and reads return empty results, and
 * freshness is always false.
 */
#include "token_bin_index.h"

namespace qm::token_bin_index {

std::optional<SourceKey> source_key(std::string_view) { return std::nullopt; }

Result<std::string> encode_token_bin_index(std::span<const EntryLocation>,
                                           std::span<const Postings>) {
  return fail("not built yet");
}

Result<Header> decode_header(std::span<const std::byte>) { return fail("not built yet"); }

std::filesystem::path token_bin_index_path(const std::filesystem::path& qm_dir,
                                           std::string_view tokenizer) {
  // The tokenizer name is joined as given, with no check_tokenizer_name call here. For example,
  // tokenizer "gpt" gives <qm_dir>/.qm/token-index.gpt.bin.
  return qm_dir / ".qm" / ("token-index." + std::string(tokenizer) + ".bin");
}

Result<BuildCounts> token_index_build_binary_index(const std::filesystem::path&,
                                                   std::string_view) {
  return fail("not built yet");
}

Result<std::optional<TokenBinIndex>> open_token_bin_index(const std::filesystem::path&,
                                                          std::string_view) {
  return fail("not built yet");
}

bool token_bin_index_is_fresh(const TokenBinIndex&) { return false; }

std::optional<TokenBinEntry> read_token_bin_entry(const TokenBinIndex&, std::uint32_t) {
  return std::nullopt;
}

std::vector<std::uint32_t> lookup_source_keys(const TokenBinIndex&, std::span<const SourceKey>) {
  return {};
}

Result<void> write_revoked_flags(const TokenBinIndex&, std::span<const RevokedFlag>) {
  return fail("not built yet");
}

ForgetSet token_bin_revoked_bitmap(const TokenBinIndex&) { return {}; }

}  // namespace qm::token_bin_index
