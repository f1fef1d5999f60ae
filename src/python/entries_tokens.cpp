// Entries of the token index's revocation, its binary index and the forget sets.
#include "util/fs.h"
#include "python/entries.h"

using qm::py::Fn;
using qm::py::not_implemented;

// The bitmap bytes as they are, no header; a failure is the OS's reason alone.
QM_ENTRY(write_forget_set) { return qm::py::to_py(qm::fs::write_file(call.path(0), call.bytes(1))); }

QM_ENTRY(token_index_revoke_by_sources) { return not_implemented(Fn::token_index_revoke_by_sources); }
QM_ENTRY(token_index_build_binary_index) {
  return not_implemented(Fn::token_index_build_binary_index);
}
QM_ENTRY(generate_forget_set) { return not_implemented(Fn::generate_forget_set); }
