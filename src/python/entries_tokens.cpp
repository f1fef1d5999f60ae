// Entries of the token index's revocation, its binary index and the forget sets.
#include <string>
#include <string_view>

#include "forget.h"
#include "python/entries.h"
#include "token_bin_index.h"
#include "token_index.h"

namespace {

PyObject* forget_set_to_py(const qm::ForgetSet& bits) {
  return qm::py::py_bytes(
      std::string_view(reinterpret_cast<const char*>(bits.data()), bits.size()));
}

}  // namespace

QM_ENTRY(token_index_revoke_by_sources) {
  return qm::py::to_py(
      qm::token_index::token_index_revoke_by_sources(call.path(0), call.text(1), call.set(2)),
      qm::py::py_uint);
}

QM_ENTRY(token_index_build_binary_index) {
  return qm::py::to_py(
      qm::token_bin_index::token_index_build_binary_index(call.path(0), call.text(1)),
      [](const qm::token_bin_index::BuildCounts& counts) {
        return qm::py::py_str("entries=" + std::to_string(counts.entries) +
                              ", sources=" + std::to_string(counts.keys));
      });
}

QM_ENTRY(generate_forget_set) {
  return qm::py::to_py(qm::forget::generate_forget_set(call.path(0), call.text(1)),
                       forget_set_to_py);
}

// The bitmap bytes as they are, no header; a failure is the OS's reason alone.
QM_ENTRY(write_forget_set) {
  return qm::py::to_py(qm::forget::write_forget_set(call.path(0), call.bytes(1)));
}
