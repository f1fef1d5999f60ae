// Declarations of the 38 entries, one per function, defined with QM_ENTRY in the
// entries_*.cpp files and registered by module.cpp in table order.
#pragma once

#include "python/binding.h"

#define QM_DECLARE_ENTRY(fn_name) \
  PyObject* entry_##fn_name(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept;

QM_DECLARE_ENTRY(init)
QM_DECLARE_ENTRY(author_add)
QM_DECLARE_ENTRY(author_query)
QM_DECLARE_ENTRY(register_section)
QM_DECLARE_ENTRY(track)
QM_DECLARE_ENTRY(index_document)
QM_DECLARE_ENTRY(lookup_document)
QM_DECLARE_ENTRY(read_all_documents)
QM_DECLARE_ENTRY(token_index_write_pid)
QM_DECLARE_ENTRY(token_index_merge_pid_files)
QM_DECLARE_ENTRY(token_index_list_tokenizers)
QM_DECLARE_ENTRY(token_index_token_status)
QM_DECLARE_ENTRY(token_index_revoke_by_sources)
QM_DECLARE_ENTRY(token_index_build_binary_index)
QM_DECLARE_ENTRY(blame)
QM_DECLARE_ENTRY(blame_diff)
QM_DECLARE_ENTRY(show_by_author)
QM_DECLARE_ENTRY(show_by_author_token)
QM_DECLARE_ENTRY(show_by_section)
QM_DECLARE_ENTRY(show_by_license)
QM_DECLARE_ENTRY(revoke_by_author)
QM_DECLARE_ENTRY(revoke_section)
QM_DECLARE_ENTRY(revoke_by_author_token)
QM_DECLARE_ENTRY(purge_revoked)
QM_DECLARE_ENTRY(purge_by_author_indexd)
QM_DECLARE_ENTRY(purge_reverse)
QM_DECLARE_ENTRY(clean)
QM_DECLARE_ENTRY(merge_absorb)
QM_DECLARE_ENTRY(build_index)
QM_DECLARE_ENTRY(generate_forget_set)
QM_DECLARE_ENTRY(write_forget_set)
QM_DECLARE_ENTRY(jsonl_read)
QM_DECLARE_ENTRY(jsonl_append)
QM_DECLARE_ENTRY(shard_path_str)
QM_DECLARE_ENTRY(shard_read)
QM_DECLARE_ENTRY(shard_iterate_all)
QM_DECLARE_ENTRY(oplog_append)
QM_DECLARE_ENTRY(compute_hash)
