// The interpreter-facing toolkit every entry is written with: the signature table's
// function ids, the converted arguments of one call (Call), the entry runner that turns
// every failure into a Python exception, and the result builders. Only code under
// src/python includes this; all of it runs on the calling thread with the GIL held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.h"
#include "records.h"
#include "util/error.h"

namespace qm::py {

// The 38 functions, in registration order (the order of the signature table).
enum class Fn : int {
  init, author_add, author_query, register_section, track, index_document, lookup_document,
  read_all_documents, token_index_write_pid, token_index_merge_pid_files,
  token_index_list_tokenizers, token_index_token_status, token_index_revoke_by_sources,
  token_index_build_binary_index, blame, blame_diff, show_by_author, show_by_author_token,
  show_by_section, show_by_license, revoke_by_author, revoke_section, revoke_by_author_token,
  purge_revoked, purge_by_author_indexd, purge_reverse, clean, merge_absorb, build_index,
  generate_forget_set, write_forget_set, jsonl_read, jsonl_append, shard_path_str, shard_read,
  shard_iterate_all, oplog_append, compute_hash,
};
inline constexpr int kFunctionCount = 38;

// A parameter's kind decides its conversion. Name is text that becomes a path or part
// of a file name (qm_dir, path, data_file, source, target, layer, tokenizer): a NUL in it
// is refused with RuntimeError naming the argument, before any file is touched.
enum class Kind : std::uint8_t {
  Text, Name, TextList, TextSet, U64, Bool, Bytes, Json, OptText, OptName, OptU64,
};

inline constexpr int kMaxParams = 6;

struct Signature {
  const char* name;
  const char* doc;  // the text signature docstring
  int param_count;
  int required;
  const char* params[kMaxParams];
  Kind kinds[kMaxParams];
};

// The row of `fn` in the static signature table.
const Signature& signature(Fn fn);

using TextSet = std::unordered_set<std::string>;

// The converted arguments of one call. Accessors take the parameter's position and
// require the kind that the table gives it.
class Call {
 public:
  // Extracts by position and keyword, then converts every parameter in order (a JSON
  // value last). False with a Python exception set on the first failure.
  bool unpack(Fn fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

  const std::string& text(int i) const { return std::get<std::string>(slots_[i]); }
  std::filesystem::path path(int i) const { return std::filesystem::path(text(i)); }
  const std::optional<std::string>& opt_text(int i) const {
    return std::get<std::optional<std::string>>(slots_[i]);
  }
  const std::vector<std::string>& list(int i) const {
    return std::get<std::vector<std::string>>(slots_[i]);
  }
  const TextSet& set(int i) const { return std::get<TextSet>(slots_[i]); }
  std::uint64_t u64(int i) const { return std::get<std::uint64_t>(slots_[i]); }
  std::optional<std::uint64_t> opt_u64(int i) const {
    return std::get<std::optional<std::uint64_t>>(slots_[i]);
  }
  bool flag(int i) const { return std::get<bool>(slots_[i]); }
  // Bytes arguments are held as a std::string of raw bytes.
  const std::string& bytes(int i) const { return text(i); }
  const json::JsonValue& json(int i) const { return std::get<json::JsonValue>(slots_[i]); }

 private:
  using Slot = std::variant<std::monostate, std::string, std::optional<std::string>,
                            std::vector<std::string>, TextSet, std::uint64_t,
                            std::optional<std::uint64_t>, bool, json::JsonValue>;
  Slot slots_[kMaxParams];
};

using EntryBody = PyObject* (*)(const Call&);

// Owns one strong reference; release() hands it over. Move-only.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* owned) : p_(owned) {}
  PyRef(PyRef&& other) noexcept : p_(other.release()) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(p_);
      p_ = other.release();
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// The type raised for failures inside native code that are not OpErrors (a C++
// exception). Derived from BaseException so that `except Exception` does not swallow a
// broken invariant; not reachable as a module attribute. Borrowed reference, created on
// first use; nullptr with an exception set if it cannot be created.
PyObject* internal_failure_type();

// Unpacks and converts the arguments of `fn`, runs `body`, and guarantees that no C++
// exception leaves: anything thrown becomes the module's internal-failure exception
// (derived from BaseException). Returns a new reference or nullptr with an exception set.
PyObject* run_entry(Fn fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    EntryBody body) noexcept;

// Defines the entry `entry_<name>` whose body sees the converted `call`:
//   QM_ENTRY(init) { return to_py(storage::init(call.path(0))); }
#define QM_ENTRY(fn_name)                                                                   \
  static PyObject* body_##fn_name(const ::qm::py::Call& call);                              \
  PyObject* entry_##fn_name(PyObject*, PyObject* const* args, Py_ssize_t nargs,             \
                            PyObject* kwnames) noexcept {                                   \
    return ::qm::py::run_entry(::qm::py::Fn::fn_name, args, nargs, kwnames, &body_##fn_name); \
  }                                                                                         \
  static PyObject* body_##fn_name([[maybe_unused]] const ::qm::py::Call& call)

// --- failures -------------------------------------------------------------------------

// to_runtime_error: raises RuntimeError(err.display()) and returns nullptr; bytes of the
// message that are not UTF-8 (from a path) are shown as backslash escapes.
PyObject* raise(const OpError& err);
// Raises NotImplementedError naming the function, for operations not built yet.
PyObject* not_implemented(Fn fn);
// Raises TypeError "'{}' object cannot be cast as '{}'" with the qualified name of
// `object`'s type and the `expected` type name; returns false.
bool cast_error(PyObject* object, const char* expected);

// --- results (each returns a new reference, or nullptr with an exception set) ---------

PyObject* py_none();
// UTF-8 bytes that do not decode give UnicodeDecodeError.
PyObject* py_str(std::string_view utf8);
PyObject* py_uint(std::uint64_t value);
PyObject* py_bytes(std::string_view bytes);
PyObject* py_str_list(const std::vector<std::string>& items);
// A new dict whose keys iterate in the order given, each value an int.
PyObject* py_count_dict(std::initializer_list<std::pair<const char*, std::uint64_t>> items);

// null -> None, bool -> bool, integers -> int (unsigned ones above 2^63 - 1 -> the
// nearest float), double -> float, string -> str, array -> list, object -> dict whose
// keys iterate in the object's sorted order.
PyObject* json_value_to_py(const json::JsonValue& value);
// A list of json_value_to_py of each value, in order. Consumes `values`: each one is
// freed as soon as it has been converted.
PyObject* json_values_to_py(std::vector<json::JsonValue>&& values);
// Dict with keys file, line_hash, sources.
PyObject* document_record_to_py(const DocumentRecord& record);
PyObject* document_records_to_py(const std::vector<DocumentRecord>& records);
// Dict with keys revoked, sources, token_count, tokenizer.
PyObject* token_index_entry_to_py(const TokenIndexEntry& entry);

// Result<void> -> None; Result<T> -> convert(value). An error is raised through raise().
inline PyObject* to_py(const Result<void>& r) { return r ? py_none() : raise(r.error()); }
template <class T, class Convert>
PyObject* to_py(const Result<T>& r, Convert&& convert) {
  return r ? convert(*r) : raise(r.error());
}

// Converts a Python object to a JsonValue through json.dumps and the system's reader.
// False with the Python exception set (json.dumps's own, or RuntimeError with the
// reader's message).
bool json_value_from_py(PyObject* object, json::JsonValue& out);

}  // namespace qm::py
