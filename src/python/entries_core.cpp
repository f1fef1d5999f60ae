// Entries of compute_hash and write_forget_set, and of the functions whose operations
// are not built yet. Those still extract and convert every argument first, so argument
// errors are exact already, and only then raise NotImplementedError naming the function.
#include "hash.h"
#include "python/entries.h"
#include "util/fs.h"

using qm::py::Fn;
using qm::py::not_implemented;

// The conversion of `data` is the only failure: hashing cannot fail.
QM_ENTRY(compute_hash) { return qm::py::py_str(qm::compute_hash(call.json(0))); }

// The bitmap bytes as they are, no header; a failure is the OS's reason alone.
QM_ENTRY(write_forget_set) { return qm::py::to_py(qm::fs::write_file(call.path(0), call.bytes(1))); }

QM_ENTRY(token_index_revoke_by_sources) { return not_implemented(Fn::token_index_revoke_by_sources); }
QM_ENTRY(token_index_build_binary_index) {
  return not_implemented(Fn::token_index_build_binary_index);
}
QM_ENTRY(blame) { return not_implemented(Fn::blame); }
QM_ENTRY(blame_diff) { return not_implemented(Fn::blame_diff); }
QM_ENTRY(show_by_author) { return not_implemented(Fn::show_by_author); }
QM_ENTRY(show_by_author_token) { return not_implemented(Fn::show_by_author_token); }
QM_ENTRY(show_by_section) { return not_implemented(Fn::show_by_section); }
QM_ENTRY(show_by_license) { return not_implemented(Fn::show_by_license); }
QM_ENTRY(revoke_by_author) { return not_implemented(Fn::revoke_by_author); }
QM_ENTRY(revoke_section) { return not_implemented(Fn::revoke_section); }
QM_ENTRY(revoke_by_author_token) { return not_implemented(Fn::revoke_by_author_token); }
QM_ENTRY(purge_revoked) { return not_implemented(Fn::purge_revoked); }
QM_ENTRY(purge_by_author_indexd) { return not_implemented(Fn::purge_by_author_indexd); }
QM_ENTRY(purge_reverse) { return not_implemented(Fn::purge_reverse); }
QM_ENTRY(clean) { return not_implemented(Fn::clean); }
QM_ENTRY(merge_absorb) { return not_implemented(Fn::merge_absorb); }
QM_ENTRY(build_index) { return not_implemented(Fn::build_index); }
QM_ENTRY(generate_forget_set) { return not_implemented(Fn::generate_forget_set); }
