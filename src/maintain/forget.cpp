#include "maintain/forget.h"

#include "index/token_bin_index.h"
#include "util/fs.h"

namespace qm::forget {

Result<ForgetSet> generate_forget_set(const std::filesystem::path& qm_dir,
                                      std::string_view tokenizer) {
  namespace tbi = token_bin_index;
  Result<std::optional<tbi::TokenBinIndex>> index = tbi::open_token_bin_index(qm_dir, tokenizer);
  // An index that fails to open is only a slower road: the lines give the answer, and
  // they report a refused tokenizer name themselves.
  if (index && *index && tbi::token_bin_index_is_fresh(**index)) {
    return tbi::token_bin_revoked_bitmap(**index);
  }
  return token_index::revoked_bitmap_from_lines(qm_dir, tokenizer);
}

Result<void> write_forget_set(const std::filesystem::path& path, std::string_view bitmask) {
  return fs::write_file(path, bitmask);
}

}  // namespace qm::forget
