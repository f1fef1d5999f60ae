// Entries of the show queries: convert, run the query, turn its records into dicts.
#include "index/show.h"
#include "python/entries.h"

using namespace qm;
using qm::py::PyRef;
using qm::py::to_py;

namespace {

// {"total_tokens", "document_count", "entries"} in that order; a new reference, or
// nullptr with an exception set.
PyObject* author_tokens_to_py(const show::AuthorTokens& tokens) {
  PyRef entries(py::token_index_entries_to_py(tokens.entries));
  if (!entries) return nullptr;
  PyRef total(py::py_uint(tokens.total_tokens));
  if (!total) return nullptr;
  PyRef count(py::py_uint(tokens.document_count));
  if (!count) return nullptr;
  PyRef dict(PyDict_New());
  if (!dict || PyDict_SetItemString(dict.get(), "total_tokens", total.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "document_count", count.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "entries", entries.get()) < 0) {
    return nullptr;
  }
  return dict.release();
}

// The dicts of a streamed query's records, built part by part while the scan goes on.
template <class Query>
PyObject* streamed_records(Query&& query) {
  py::DocumentDictList dicts;
  Result<bool> run = query([&](const show::DocumentBlock& part) { return dicts.add(part); });
  if (!run) return py::raise(run.error());
  if (!*run) return nullptr;  // a dict could not be made; its exception is set
  return dicts.finish();
}

}  // namespace

// show_by_author(qm_dir, author_name)
QM_ENTRY(show_by_author) {
  return streamed_records([&](const show::RecordSink& sink) {
    return show::show_by_author(call.path<"qm_dir">(), call.text<"author_name">(), sink);
  });
}

// show_by_author_token(qm_dir, author_name, tokenizer)
QM_ENTRY(show_by_author_token) {
  auto tokens = show::show_by_author_token(call.path<"qm_dir">(), call.text<"author_name">(),
                                           call.text<"tokenizer">());
  if (!tokens) return py::raise(tokens.error());
  PyObject* dict = author_tokens_to_py(*tokens);
  py::release_on_pool(std::move(tokens->entries));
  return dict;
}

// show_by_section(qm_dir, section_hash)
QM_ENTRY(show_by_section) {
  return streamed_records([&](const show::RecordSink& sink) {
    return show::show_by_section(call.path<"qm_dir">(), call.text<"section_hash">(), sink);
  });
}

// show_by_license(qm_dir, license)
QM_ENTRY(show_by_license) {
  return streamed_records([&](const show::RecordSink& sink) {
    return show::show_by_license(call.path<"qm_dir">(), call.text<"license">(), sink);
  });
}
