/*
 * Writes a forget set's bitmask text to the given path, passing back the file write's result.
 */
#include "forget.h"

#include "util/fs.h"

namespace qm::forget {

Result<ForgetSet> generate_forget_set(const std::filesystem::path&, std::string_view) {
  return fail("not built yet");
}

Result<void> write_forget_set(const std::filesystem::path& path, std::string_view bitmask) {
  return fs::write_file(path, bitmask);
}

}  // namespace qm::forget
