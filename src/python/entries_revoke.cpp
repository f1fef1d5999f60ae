// Entries of revocation, purge and purge reversal. Each converts, calls the operation and
// converts its result back; parameter positions follow the signature table.
#include "maintain/purge.h"
#include "maintain/purge_archive.h"
#include "maintain/revoke.h"
#include "python/binding.h"
#include "python/entries.h"

using namespace qm;

namespace {

PyObject* count_to_py(const Result<std::uint64_t>& count) {
  return py::to_py(count, [](std::uint64_t n) { return py::py_uint(n); });
}

// {"purged": …, "kept": …, "archived": …}, keys in that order.
PyObject* purge_result_to_py(const Result<purge::PurgeResult>& result) {
  return py::to_py(result, [](const purge::PurgeResult& r) {
    return py::py_count_dict({{"purged", r.purged}, {"kept", r.kept}, {"archived", r.archived}});
  });
}

}  // namespace

// revoke_by_author(qm_dir, author_name, reverse=False)
QM_ENTRY(revoke_by_author) {
  return count_to_py(revoke::revoke_by_author(call.path<"qm_dir">(), call.text<"author_name">(),
                                              call.flag<"reverse">()));
}

// revoke_section(qm_dir, section_hash, reverse=False)
QM_ENTRY(revoke_section) {
  return count_to_py(revoke::revoke_section(call.path<"qm_dir">(), call.text<"section_hash">(),
                                            call.flag<"reverse">()));
}

// revoke_by_author_token(qm_dir, author_name, tokenizer, reverse=False)
QM_ENTRY(revoke_by_author_token) {
  return count_to_py(
      revoke::revoke_by_author_token(call.path<"qm_dir">(), call.text<"author_name">(),
                                     call.text<"tokenizer">(), call.flag<"reverse">()));
}

// purge_revoked(qm_dir, data_file, dry_run): the data file's text goes in as given, since
// the messages and the log quote it.
QM_ENTRY(purge_revoked) {
  return purge_result_to_py(purge::purge_revoked(call.path<"qm_dir">(), call.text<"data_file">(),
                                                 call.flag<"dry_run">()));
}

// purge_by_author_indexd(qm_dir, author_name, data_file, dry_run)
QM_ENTRY(purge_by_author_indexd) {
  return purge_result_to_py(
      purge::purge_by_author_indexd(call.path<"qm_dir">(), call.text<"author_name">(),
                                    call.text<"data_file">(), call.flag<"dry_run">()));
}

// purge_reverse(qm_dir, data_file)
QM_ENTRY(purge_reverse) {
  return count_to_py(purge::purge_reverse(call.path<"qm_dir">(), call.path<"data_file">()));
}
