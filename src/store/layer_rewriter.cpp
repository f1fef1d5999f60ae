#include "store/layer_rewriter.h"

#include "store/layout.h"
#include "util/fs.h"

namespace qm::storage {

LayerRewriter::LayerRewriter(const std::filesystem::path& layer_dir)
    : layer_dir_(layer_dir), temp_dir_(layer_rewrite_dir(layer_dir)) {}

LayerRewriter::~LayerRewriter() {
  // Left in place while another rewrite's temporary (or a stale one) is in it.
  (void)fs::remove_empty_dir(temp_dir_);
}

Result<void> LayerRewriter::replace(std::string_view name, std::string_view bytes) {
  return replace(name, bytes, nullptr);
}

Result<void> LayerRewriter::replace(std::string_view name, std::string_view bytes,
                                    const fs::FileAttributes& keep) {
  return replace(name, bytes, &keep);
}

Result<void> LayerRewriter::replace(std::string_view name, std::string_view bytes,
                                    const fs::FileAttributes* keep) {
  const std::filesystem::path file = layer_dir_ / name;
  const std::filesystem::path temp = layer_rewrite_temp_path(layer_dir_, name);
  const auto write = [bytes](fs::BufferedWriter& out) { return out.write(bytes); };
  // The directory is made when the temporary could not be created for want of it (the
  // seam's ENOENT). A rewriter in another process removes it once it looks empty, which
  // may happen between its making here and the temporary's creation in it, and another
  // may make it between the failure and the look here; so the rewrite is retried, the
  // directory made when missing, a few times.
  static const std::string missing = os_error(ENOENT).display();
  constexpr int kAttempts = 8;
  const auto once = [&] {
    return keep ? fs::replace_file_with(file, write, temp, *keep)
                : fs::replace_file_with(file, write, temp);
  };
  Result<void> replaced = once();
  for (int attempt = 1; attempt <= kAttempts && !replaced && replaced.error().display() == missing;
       ++attempt) {
    if (Result<void> made = fs::create_dir(temp_dir_); !made) {
      // Between another mkdir's "exists" and its look at what exists, the directory may
      // go again: only the last attempt reports it.
      if (attempt == kAttempts) return made;
      continue;
    }
    replaced = once();
  }
  return replaced;
}

Result<void> replace_layer_file(const std::filesystem::path& file, std::string_view bytes) {
  LayerRewriter rewriter(file.parent_path());
  return rewriter.replace(file.filename().string(), bytes);
}

}  // namespace qm::storage
