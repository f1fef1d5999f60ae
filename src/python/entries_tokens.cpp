// Entries of the token index's revocation, its binary index and the forget sets.
#include <string>
#include <string_view>

#include "index/token_bin_index.h"
#include "maintain/forget.h"
#include "python/entries.h"
#include "store/token_index.h"

namespace {

PyObject* forget_set_to_py(const qm::ForgetSet& bits) {
  return qm::py::py_bytes(
      std::string_view(reinterpret_cast<const char*>(bits.data()), bits.size()));
}

}  // namespace

QM_ENTRY(token_index_revoke_by_sources) {
  auto count = qm::token_index::token_index_revoke_by_sources(
      call.path<"qm_dir">(), call.text<"tokenizer">(), call.set<"target_sources">());
  return qm::py::to_py(count, qm::py::py_uint);
}

// The two counts as the text "entries={}, sources={}", never as a tuple.
QM_ENTRY(token_index_build_binary_index) {
  auto counts = qm::token_bin_index::token_index_build_binary_index(call.path<"qm_dir">(),
                                                                    call.text<"tokenizer">());
  return qm::py::to_py(counts, [](const qm::token_bin_index::BuildCounts& c) {
    return qm::py::py_str("entries=" + std::to_string(c.entries) +
                          ", sources=" + std::to_string(c.keys));
  });
}

QM_ENTRY(generate_forget_set) {
  auto bits = qm::forget::generate_forget_set(call.path<"qm_dir">(), call.text<"tokenizer">());
  return qm::py::to_py(bits, forget_set_to_py);
}

// The bitmap bytes as they are, no header; a failure is the OS's reason alone.
QM_ENTRY(write_forget_set) {
  return qm::py::to_py(qm::forget::write_forget_set(call.path<"path">(), call.bytes<"bitmask">()));
}
