// The entries of the provenance store's writers and readers (authors, sections, the
// document index and tracking) and of the token index files. Each converts, calls the
// operation and converts its result back.
#include "python/binding.h"
#include "python/entries.h"
#include "store/authors.h"
#include "store/document_index.h"
#include "store/sections.h"
#include "store/token_index.h"
#include "store/track.h"

using namespace qm;
using qm::py::to_py;

namespace {

// A new tuple of two ints, or nullptr with an exception set.
PyObject* py_uint_pair(std::uint64_t first, std::uint64_t second) {
  PyObject* a = py::py_uint(first);
  if (!a) return nullptr;
  PyObject* b = py::py_uint(second);
  if (!b) {
    Py_DECREF(a);
    return nullptr;
  }
  PyObject* pair = PyTuple_New(2);
  if (!pair) {
    Py_DECREF(a);
    Py_DECREF(b);
    return nullptr;
  }
  PyTuple_SET_ITEM(pair, 0, a);  // steals
  PyTuple_SET_ITEM(pair, 1, b);
  return pair;
}

}  // namespace

// author_add(name, email, qm_dir)
QM_ENTRY(author_add) {
  auto added =
      authors::author_add(call.path<"qm_dir">(), call.text<"name">(), call.text<"email">());
  return to_py(added, [](const Author& author) { return py::py_str(author.id); });
}

// author_query(qm_dir, name, email): each match as its line text, id first.
QM_ENTRY(author_query) {
  auto found = authors::author_query(call.path<"qm_dir">(), call.opt_text<"name">(),
                                     call.opt_text<"email">());
  return to_py(found, [](const std::vector<Author>& list) {
    std::vector<std::string> texts;
    texts.reserve(list.size());
    for (const Author& author : list) texts.push_back(author_to_json(author));
    return py::py_str_list(texts);
  });
}

// register_section(path, authors, contributors, license, year, qm_dir)
QM_ENTRY(register_section) {
  auto section = sections::register_section(call.path<"qm_dir">(), call.text<"path">(),
                                            call.list<"authors">(), call.list<"contributors">(),
                                            call.text<"license">(), call.text<"year">());
  return to_py(section, [](const Section& s) { return py::py_str(s.section_hash); });
}

// track(data, file, sources, qm_dir, token_count=None, tokenizer=None)
QM_ENTRY(track) {
  auto line_hash = track::track(call.path<"qm_dir">(), call.json<"data">(), call.text<"file">(),
                                call.list<"sources">(), call.opt_u64<"token_count">(),
                                call.opt_text<"tokenizer">());
  return to_py(line_hash, [](const std::string& hash) { return py::py_str(hash); });
}

// index_document(qm_dir, line_hash, file, sources)
QM_ENTRY(index_document) {
  return to_py(document_index::index_document(call.path<"qm_dir">(), call.text<"line_hash">(),
                                              call.text<"file">(), call.list<"sources">()));
}

// lookup_document(qm_dir, line_hash)
QM_ENTRY(lookup_document) {
  auto records = document_index::lookup_document(call.path<"qm_dir">(), call.text<"line_hash">());
  return to_py(records, [](const std::vector<DocumentRecord>& list) {
    return py::document_records_to_py(list);
  });
}

// read_all_documents(qm_dir)
QM_ENTRY(read_all_documents) {
  auto values = document_index::read_all_documents(call.path<"qm_dir">());
  if (!values) return py::raise(values.error());
  return py::json_values_to_py(std::move(*values));
}

// token_index_write_pid(qm_dir, tokenizer, token_count, sources)
QM_ENTRY(token_index_write_pid) {
  return to_py(token_index::token_index_write_pid(call.path<"qm_dir">(), call.text<"tokenizer">(),
                                                  call.u64<"token_count">(),
                                                  call.list<"sources">()));
}

// token_index_merge_pid_files(qm_dir, tokenizer) -> (lines written, pid files processed)
QM_ENTRY(token_index_merge_pid_files) {
  auto counts =
      token_index::token_index_merge_pid_files(call.path<"qm_dir">(), call.text<"tokenizer">());
  return to_py(counts, [](const token_index::MergeCounts& c) {
    return py_uint_pair(c.lines_written, c.pid_files_processed);
  });
}

// token_index_list_tokenizers(qm_dir)
QM_ENTRY(token_index_list_tokenizers) {
  auto names = token_index::token_index_list_tokenizers(call.path<"qm_dir">());
  return to_py(names, [](const std::vector<std::string>& list) { return py::py_str_list(list); });
}

// token_index_token_status(qm_dir, tokenizer)
QM_ENTRY(token_index_token_status) {
  auto status =
      token_index::token_index_token_status(call.path<"qm_dir">(), call.text<"tokenizer">());
  return to_py(status, [](const token_index::TokenStatus& s) {
    return py::py_count_dict({{"total_entries", s.total_entries},
                              {"active_entries", s.active_entries},
                              {"revoked_entries", s.revoked_entries},
                              {"total_tokens", s.total_tokens}});
  });
}
