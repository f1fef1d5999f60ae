// Whole-file rewrites of the files of one layer (shards), each through a temporary of the
// call's own in the layer's rewrite directory and a rename onto the file.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.h"
#include "util/fs.h"

namespace qm::storage {

// Replaces files directly inside one layer directory (shards) whole: each through a
// temporary of the call's own in the layer's kRewriteDir subdirectory, named after the
// file with a suffix no other call uses (fs::replace_file_with), then a rename onto the
// file, which keeps the old file's permission bits, owner and group as that does. The
// subdirectory is made when missing (again, a few times, when another rewriter removes it
// meanwhile) and removed, once empty, when the rewriter goes. Temporaries of other calls,
// live or left by killed ones, are never touched. On failure the file is left as it was
// and the temporary is removed; the error is the OS's reason alone.
class LayerRewriter {
 public:
  explicit LayerRewriter(const std::filesystem::path& layer_dir);
  ~LayerRewriter();
  LayerRewriter(const LayerRewriter&) = delete;
  LayerRewriter& operator=(const LayerRewriter&) = delete;

  Result<void> replace(std::string_view name, std::string_view bytes);
  // The same, the new file given `keep` in place of what the file at `name` has: for a
  // rewrite that removed the old file first.
  Result<void> replace(std::string_view name, std::string_view bytes,
                       const fs::FileAttributes& keep);

 private:
  Result<void> replace(std::string_view name, std::string_view bytes,
                       const fs::FileAttributes* keep);

  std::filesystem::path layer_dir_;
  std::filesystem::path temp_dir_;
};

// One file's rewrite through a LayerRewriter of its directory.
Result<void> replace_layer_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace qm::storage
