// Entries of clean and merge_absorb: convert, call, turn the counts into a dict whose
// keys come in the fixed order of each result.
#include "clean.h"
#include "python/entries.h"

using qm::py::Fn;
using qm::py::not_implemented;

QM_ENTRY(clean) {
  return qm::py::to_py(qm::clean::clean(call.path(0), call.flag(1)),
                       [](const qm::clean::CleanResult& r) {
                         return qm::py::py_count_dict({
                             {"document_merged", r.document_merged},
                             {"pid_files_deleted", r.pid_files_deleted},
                             {"archived_records", r.archived_records},
                             {"log_rotated", r.log_rotated},
                             {"token_index_merged", r.token_index_merged},
                             {"token_index_pid_deleted", r.token_index_pid_deleted},
                         });
                       });
}

QM_ENTRY(merge_absorb) { return not_implemented(Fn::merge_absorb); }
