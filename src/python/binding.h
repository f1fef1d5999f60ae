// The interpreter-facing toolkit every entry is written with: the signature table's
// function ids, the converted arguments of one call (Call), the entry runner that turns
// every failure into a Python exception, and the result builders. Only code under
// src/python includes this; all of it runs on the calling thread with the GIL held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.h"
#include "python/functions.h"
#include "store/records.h"
#include "util/error.h"
#include "util/myers.h"
#include "util/pool.h"
#include "util/seeded_hash.h"

namespace qm::show {
class DocumentBlock;
}

namespace qm::py {

// The functions, in registration order (the order of the list in functions.h).
#define QM_FN_ENUMERATOR(fn_name, ...) fn_name,
enum class Fn : int { QM_FUNCTIONS(QM_FN_ENUMERATOR, , ) };
#undef QM_FN_ENUMERATOR

#define QM_FN_COUNT_ONE(...) +1
inline constexpr int kFunctionCount = 0 QM_FUNCTIONS(QM_FN_COUNT_ONE, , );
#undef QM_FN_COUNT_ONE

// A parameter's kind decides its conversion. Name is text that becomes a path or part
// of a file name (the rows of functions.h say which parameters): a NUL in it is refused
// with RuntimeError naming the argument, before any file is touched. Lines is
// a list of text accepted and refused as TextList, but held without copying (LineList).
enum class Kind : std::uint8_t {
  Text,
  Name,
  TextList,
  TextSet,
  U64,
  Bool,
  Bytes,
  Json,
  OptText,
  OptName,
  OptU64,
  Lines,
};

inline constexpr int kMaxParams = 6;

struct Param {
  const char* name;
  Kind kind;
  bool has_default;  // None for the Opt* kinds, False for Bool
};

struct Signature {
  const char* name;
  const char* summary;  // the docstring's text after the signature, "" for none
  int param_count;
  int required;  // the leading parameters without a default
  Param params[kMaxParams];
};

template <class... Params>
constexpr Signature make_signature(const char* name, const char* summary, Params... params) {
  int required = 0;
  for (const Param& p : {params...}) required += p.has_default ? 0 : 1;
  return Signature{name, summary, static_cast<int>(sizeof...(Params)), required, {params...}};
}

// The signature table, one row per function in registration order.
#define QM_SIGNATURE_ROW(fn_name, summary, ...) make_signature(#fn_name, summary, __VA_ARGS__),
#define QM_REQUIRED_PARAM(param, kind) \
  Param { #param, Kind::kind, false }
#define QM_DEFAULTED_PARAM(param, kind) \
  Param { #param, Kind::kind, true }
inline constexpr Signature kSignatures[kFunctionCount] = {
    QM_FUNCTIONS(QM_SIGNATURE_ROW, QM_REQUIRED_PARAM, QM_DEFAULTED_PARAM)};
#undef QM_SIGNATURE_ROW
#undef QM_REQUIRED_PARAM
#undef QM_DEFAULTED_PARAM

// The row of `fn` in the signature table.
constexpr const Signature& signature(Fn fn) { return kSignatures[static_cast<int>(fn)]; }

// The docstring of `fn`: its text signature ("name(a, b=None)\n--\n\n") and summary,
// built from its row at compile time.
const char* docstring(Fn fn);

using TextSet = SeededTextSet;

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

// A list of text taken where the interpreter holds it: each item's characters in place,
// in the str's own form (one, two or four bytes a character), kept alive by `owner`,
// which holds the items. Equal strs are equal lines, as the interpreter keeps every str
// in the narrowest form that holds it.
struct LineList {
  PyRef owner;
  std::vector<myers::LineRef> lines;
};

// The converted arguments of one call. Accessors take the parameter's position and
// require the kind that the table gives it (a wrong kind throws, which the entry runner
// reports as an internal failure); Args<fn> below checks both at compile time instead.
class Call {
 public:
  // Extracts by position and keyword, then converts every parameter in order (a JSON
  // value last). False with a Python exception set on the first failure.
  bool unpack(Fn fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

 protected:
  // By position, for Args, which checks name and kind at compile time; entries use
  // Args's by-name accessors only.
  const std::string& text(int i) const { return std::get<std::string>(slots_[i]); }
  std::filesystem::path path(int i) const { return std::filesystem::path(text(i)); }
  const std::optional<std::string>& opt_text(int i) const {
    return std::get<std::optional<std::string>>(slots_[i]);
  }
  const std::vector<std::string>& list(int i) const {
    return std::get<std::vector<std::string>>(slots_[i]);
  }
  const TextSet& set(int i) const { return std::get<TextSet>(slots_[i]); }
  std::span<const myers::LineRef> lines(int i) const { return std::get<LineList>(slots_[i]).lines; }
  std::uint64_t u64(int i) const { return std::get<std::uint64_t>(slots_[i]); }
  std::optional<std::uint64_t> opt_u64(int i) const {
    return std::get<std::optional<std::uint64_t>>(slots_[i]);
  }
  bool flag(int i) const { return std::get<bool>(slots_[i]); }
  // Bytes arguments are held as a std::string of raw bytes.
  const std::string& bytes(int i) const { return text(i); }
  const json::JsonValue& json(int i) const { return std::get<json::JsonValue>(slots_[i]); }

 private:
  // Every filled parameter converted in order, a JSON value last.
  bool convert(const Signature& sig, PyObject* const* given);
  // The parameter at position `i` converted into its slot; false with the refusal set.
  // `earlier_lines` is the list of text converted before, for a Lines parameter.
  bool convert_param(int i, const Param& param, PyObject* object, const LineList* earlier_lines);

  using Slot = std::variant<std::monostate, std::string, std::optional<std::string>,
                            std::vector<std::string>, TextSet, std::uint64_t,
                            std::optional<std::uint64_t>, bool, json::JsonValue, LineList>;
  Slot slots_[kMaxParams];
};

// A parameter name as a template argument: call.path<"qm_dir">().
template <std::size_t N>
struct ParamName {
  char text[N]{};
  constexpr ParamName(const char (&name)[N]) {  // NOLINT: implicit on purpose
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
};

constexpr bool same_text(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// The position of parameter `name` in the row of `fn`; -1 when it has none of that name.
constexpr int param_index(Fn fn, const char* name) {
  const Signature& sig = signature(fn);
  for (int i = 0; i < sig.param_count; ++i) {
    if (same_text(sig.params[i].name, name)) return i;
  }
  return -1;
}

// The arguments of a call of `F`, taken by parameter name: each accessor checks at
// compile time that `F` has the parameter and that its kind is the accessor's, e.g.
//   call.path<"qm_dir">()  call.text<"hash_hex">()  call.opt_u64<"token_count">()
// text<> and opt_text<> also take a Name (a tokenizer is passed on as text).
template <Fn F>
class Args : public Call {
 public:
  template <ParamName P>
  std::filesystem::path path() const {
    return Call::path(slot<P, Kind::Name>());
  }
  template <ParamName P>
  const std::string& text() const {
    return Call::text(slot<P, Kind::Text, Kind::Name>());
  }
  template <ParamName P>
  const std::optional<std::string>& opt_text() const {
    return Call::opt_text(slot<P, Kind::OptText, Kind::OptName>());
  }
  template <ParamName P>
  const std::vector<std::string>& list() const {
    return Call::list(slot<P, Kind::TextList>());
  }
  template <ParamName P>
  const TextSet& set() const {
    return Call::set(slot<P, Kind::TextSet>());
  }
  template <ParamName P>
  std::span<const myers::LineRef> lines() const {
    return Call::lines(slot<P, Kind::Lines>());
  }
  template <ParamName P>
  std::uint64_t u64() const {
    return Call::u64(slot<P, Kind::U64>());
  }
  template <ParamName P>
  std::optional<std::uint64_t> opt_u64() const {
    return Call::opt_u64(slot<P, Kind::OptU64>());
  }
  template <ParamName P>
  bool flag() const {
    return Call::flag(slot<P, Kind::Bool>());
  }
  template <ParamName P>
  const std::string& bytes() const {
    return Call::bytes(slot<P, Kind::Bytes>());
  }
  template <ParamName P>
  const json::JsonValue& json() const {
    return Call::json(slot<P, Kind::Json>());
  }

 private:
  template <ParamName P, Kind... Allowed>
  static consteval int slot() {
    constexpr int i = param_index(F, P.text);
    static_assert(i >= 0, "the function has no parameter of this name");
    static_assert(i < 0 || ((signature(F).params[i].kind == Allowed) || ...),
                  "the parameter is of another kind than this accessor takes");
    return i;
  }
};

using EntryBody = PyObject* (*)(const Call&);

// Pauses the cyclic garbage collector while a result is built. The objects made are
// fresh lists, dicts and scalars that cannot form cycles, and no Python code runs
// meanwhile, so collections triggered by their allocation would only walk them again
// and again as the result grows; the collector runs as usual once it is re-enabled.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() == 1) {}
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  bool was_enabled_;
};

// The type raised for failures inside native code that are not OpErrors (a C++
// exception). Derived from BaseException so that `except Exception` does not swallow a
// broken invariant; not reachable as a module attribute. Borrowed reference, created on
// first use; nullptr with an exception set if it cannot be created.
PyObject* internal_failure_type();

// Unpacks and converts the arguments of `fn` into `call`, runs `body`, and guarantees
// that no C++ exception leaves: anything thrown becomes the module's internal-failure
// exception (derived from BaseException). Returns a new reference or nullptr with an
// exception set.
PyObject* run_entry(Fn fn, Call& call, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    EntryBody body) noexcept;

// The fast-call function of `F`, running `Body` on the converted arguments.
template <Fn F, PyObject* (*Body)(const Args<F>&)>
PyObject* entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  Args<F> call;
  return run_entry(F, call, args, nargs, kwnames, [](const Call& converted) {
    return Body(static_cast<const Args<F>&>(converted));
  });
}

// Defines the entry `entry_<name>` whose body sees the converted `call`, an Args<fn>:
//   QM_ENTRY(init) { return to_py(storage::init(call.path<"qm_dir">())); }
#define QM_ENTRY(fn_name)                                                                 \
  static PyObject* body_##fn_name(const ::qm::py::Args<::qm::py::Fn::fn_name>& call);     \
  PyObject* entry_##fn_name(PyObject*, PyObject* const* args, Py_ssize_t nargs,           \
                            PyObject* kwnames) noexcept {                                 \
    return ::qm::py::entry<::qm::py::Fn::fn_name, &body_##fn_name>(args, nargs, kwnames); \
  }                                                                                       \
  static PyObject* body_##fn_name(                                                        \
      [[maybe_unused]] const ::qm::py::Args<::qm::py::Fn::fn_name>& call)

// --- failures -------------------------------------------------------------------------

// Raises RuntimeError(err.display()) and returns nullptr; bytes of the message that are
// not UTF-8 (from a path) are shown as backslash escapes.
PyObject* raise(const OpError& err);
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

// A list of the Python objects of `values`, in order: null -> None, bool -> bool,
// integers -> int (unsigned ones above 2^63 - 1 -> the nearest float), double -> float,
// string -> str, array -> list, object -> dict whose keys iterate in the object's sorted
// order. Consumes `values`: each one is freed as soon as it has been converted.
PyObject* json_values_to_py(std::vector<json::JsonValue>&& values);
// A list of dicts with keys file, line_hash, sources, built with the collector paused.
PyObject* document_records_to_py(const std::vector<DocumentRecord>& records);
// One list of record dicts built from parts handed over one at a time, as a streamed
// query produces them: keys interned and recurring texts made once for the whole list,
// the collector paused from construction to finish().
class DocumentDictList {
 public:
  DocumentDictList();
  ~DocumentDictList();
  DocumentDictList(const DocumentDictList&) = delete;
  DocumentDictList& operator=(const DocumentDictList&) = delete;
  // False with an exception set when a dict cannot be made. The part's texts must stay
  // alive until the last add(): texts seen again are looked up by their bytes.
  bool add(const show::DocumentBlock& part);
  // The list of every dict added, in order; a new reference, or nullptr with an
  // exception set. Called once.
  PyObject* finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Frees a large result's records on the worker pool, a slice per task, rather than one
// by one on the calling thread: their texts were allocated by the workers that read them,
// and handing each back from this thread costs more than making its str did.
template <class T>
void release_on_pool(std::vector<T>&& items) {
  constexpr std::size_t kSlice = 2048;
  std::vector<T> owned = std::move(items);
  if (owned.size() <= kSlice) return;
  parallel_for((owned.size() + kSlice - 1) / kSlice, [&](std::size_t slice) {
    const std::size_t end = std::min(owned.size(), (slice + 1) * kSlice);
    for (std::size_t i = slice * kSlice; i < end; ++i) owned[i] = T();
  });
}

// A list of dicts with keys revoked, sources, token_count, tokenizer, built with the
// collector paused.
PyObject* token_index_entries_to_py(const std::vector<TokenIndexEntry>& entries);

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
