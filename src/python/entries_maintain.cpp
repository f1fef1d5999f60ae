// Entries of clean and merge_absorb: convert, call, turn the counts into a dict whose
// keys come in the fixed order of each result.
#include "maintain/clean.h"
#include "maintain/merge.h"
#include "python/entries.h"

// clean(qm_dir, split) reports what the clean run did as a dict of counts.
QM_ENTRY(clean) {
  return qm::py::to_py(qm::clean::clean(call.path<"qm_dir">(), call.flag<"split">()),
                       [](const qm::clean::CleanResult& r) {
                         // py_count_dict inserts in list order, so the dict's keys iterate exactly
                         // as written here. Each count becomes an exact int even at 2^63 or more,
                         // unlike stored values, which turn into floats past that bound.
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

// merge_absorb(source, target) has the same shape as clean, with its own five counts.
QM_ENTRY(merge_absorb) {
  return qm::py::to_py(qm::merge::merge_absorb(call.path<"source">(), call.path<"target">()),
                       [](const qm::merge::MergeResult& r) {
                         // If making or inserting any count fails, py_count_dict drops the partial
                         // dict and returns null with the Python exception set.
                         return qm::py::py_count_dict({
                             {"authors_added", r.authors_added},
                             {"sections_added", r.sections_added},
                             {"document_added", r.document_added},
                             {"token_index_added", r.token_index_added},
                             {"skipped", r.skipped},
                         });
                       });
}
