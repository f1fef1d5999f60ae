// Argument extraction and conversion for every entry, the entry runner and the failure
// mapping. One extractor, driven by the signature table, fills the parameters from the
// fast-call arguments and writes every argument message; one converter per kind turns a
// filled parameter into its C++ value and writes every conversion message. A refusal
// that is exactly TypeError is re-raised with the parameter's name in front; any other
// exception (OverflowError, an encoding error, a NUL in a name) passes as it is.
#include "python/binding.h"

#include <cstring>
#include <exception>
#include <span>
#include <string>

namespace qm::py {
namespace {

constexpr const char* kGenericInternalFailure = "internal failure in native code";

// The qualified name of `object`'s type (NoneType, int, MyList, ...) as a new str.
PyObject* type_qualname(PyObject* object) { return PyType_GetQualName(Py_TYPE(object)); }

// The refusal for a str given where a list is expected: a str is itself a sequence of
// one-character strs, and taking it as one is never what the caller meant.
bool str_as_list_error() {
  PyErr_SetString(PyExc_TypeError, "a str is not taken as a list");
  return false;
}

// The UTF-8 form of a str (or subclass instance); the interpreter's encoding error for a
// str holding a lone surrogate. `object` must pass PyUnicode_Check.
bool utf8_of(PyObject* object, std::string& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool to_text(PyObject* object, std::string& out) {
  if (!PyUnicode_Check(object)) return cast_error(object, "str");
  return utf8_of(object, out);
}

// A name becomes a path or part of a file name. The OS takes paths as C strings, so a
// NUL would silently cut the name short and the call would work on another file; refuse
// it before anything is touched.
bool to_name(PyObject* object, const char* param, std::string& out) {
  if (!to_text(object, out)) return false;
  if (std::memchr(out.data(), '\0', out.size()) != nullptr) {
    PyErr_Format(PyExc_RuntimeError, "argument '%s' holds a NUL character", param);
    return false;
  }
  return true;
}

// 1 when `object` is an instance of collections.abc.Sequence, 0 when not, -1 on error.
// Looked up only for objects that the interpreter's sequence check refuses.
int is_abc_sequence(PyObject* object) {
  PyRef abc(PyImport_ImportModule("collections.abc"));
  if (!abc) return -1;
  PyRef sequence(PyObject_GetAttrString(abc.get(), "Sequence"));
  if (!sequence) return -1;
  return PyObject_IsInstance(object, sequence.get());
}

// Checks the list rule shared by lists of text and bytes (a sequence other than a str)
// and returns the items as a tuple or a list that no Python code can reach (new
// reference), or nullptr with the refusal. A converter may run Python code on an item
// (__index__, a str subclass's methods) that changes the list it came from, so a list
// given is copied first: the items stay owned and their number fixed while they are
// walked.
PyObject* owned_items(PyObject* object) {
  if (PyUnicode_Check(object)) {
    str_as_list_error();
    return nullptr;
  }
  if (!PySequence_Check(object)) {
    int abc = is_abc_sequence(object);
    if (abc < 0) return nullptr;
    if (abc == 0) {
      cast_error(object, "Sequence");
      return nullptr;
    }
  }
  if (PyList_Check(object)) return PyList_AsTuple(object);
  // A tuple is returned as it is; any other sequence is read into a new list.
  return PySequence_Fast(object, "expected a sequence");
}

// The items of `object` by the list rule, kept alive by `owner`; false with the refusal.
bool sequence_items(PyObject* object, PyRef& owner, std::span<PyObject* const>& items) {
  owner = PyRef(owned_items(object));
  if (!owner) return false;
  const auto count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(owner.get()));
  items = std::span<PyObject* const>(PySequence_Fast_ITEMS(owner.get()), count);
  return true;
}

bool to_text_list(PyObject* object, std::vector<std::string>& out) {
  PyRef owner;
  std::span<PyObject* const> items;
  if (!sequence_items(object, owner, items)) return false;
  out.reserve(items.size());
  for (PyObject* item : items) {
    std::string text;
    if (!to_text(item, text)) return false;
    out.push_back(std::move(text));
  }
  return true;
}

// Whether characters of a str's two- or four-byte form hold a surrogate code point, which
// has no UTF-8 form. One pass without an early exit, gathered in an integer of the
// characters' width, so that the compiler takes a vector of characters a step.
template <class Char>
bool holds_surrogate(const Char* chars, std::size_t count) {
  constexpr Char kMask = static_cast<Char>(~Char{0x7FF});
  Char found = 0;
  for (std::size_t k = 0; k < count; ++k) {
    found |= static_cast<Char>((chars[k] & kMask) == 0xD800);
  }
  return found != 0;
}

// The items of a list of text in place: a str's characters stay where the interpreter
// keeps them, in its own form, so nothing is copied or encoded per line. A str that the
// text kind refuses (one without a UTF-8 form) is refused here with the same error, which
// the interpreter's encoder gives for it.
//
// Against `earlier` (a list converted before, or nullptr), the two versions of a file:
// an item that is the very object `earlier` holds at the same place, counted from the
// start or from the end, was checked there and is taken from it (one list made from the
// other shares most objects). An item whose characters equal those of one of the next
// few lines of `earlier` after the last one matched needs no check either, and is taken
// with that line's bytes: equal bytes stand for the same text, and the diff then finds
// the pair equal without reading it again.
bool to_line_list(PyObject* object, LineList& out, const LineList* earlier) {
  constexpr std::size_t kWindow = 8;
  std::span<PyObject* const> items;
  if (!sequence_items(object, out.owner, items)) return false;
  std::span<PyObject* const> before;
  if (earlier != nullptr) {
    before = std::span<PyObject* const>(
        PySequence_Fast_ITEMS(earlier->owner.get()),
        static_cast<std::size_t>(PySequence_Fast_GET_SIZE(earlier->owner.get())));
  }
  out.lines.resize(items.size());
  std::size_t next = 0;  // the line of `earlier` that the next item most likely equals
  for (std::size_t k = 0; k < items.size(); ++k) {
    PyObject* item = items[k];
    if (k < before.size() && before[k] == item) {
      out.lines[k] = earlier->lines[k];
      next = k + 1;
      continue;
    }
    if (const std::size_t from_end = items.size() - k; from_end <= before.size()) {
      const std::size_t there = before.size() - from_end;
      if (before[there] == item) {
        out.lines[k] = earlier->lines[there];
        next = there + 1;
        continue;
      }
    }
    if (!PyUnicode_Check(item)) return cast_error(item, "str");
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(item));
    const void* data = PyUnicode_DATA(item);
    const int kind = PyUnicode_KIND(item);
    // Forms 0, 1 and 3 for one, two and four bytes a character.
    const myers::LineRef line(data, length * static_cast<std::size_t>(kind),
                              static_cast<unsigned>(kind - 1));
    bool matched = false;
    for (std::size_t there = next; there < before.size() && there < next + kWindow; ++there) {
      if (earlier->lines[there] == line) {
        out.lines[k] = earlier->lines[there];
        next = there + 1;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    bool surrogate = false;
    if (kind == PyUnicode_2BYTE_KIND) {
      surrogate = holds_surrogate(static_cast<const Py_UCS2*>(data), length);
    } else if (kind == PyUnicode_4BYTE_KIND) {
      surrogate = holds_surrogate(static_cast<const Py_UCS4*>(data), length);
    }
    if (surrogate) {
      Py_ssize_t size = 0;
      if (PyUnicode_AsUTF8AndSize(item, &size) == nullptr) return false;
    }
    out.lines[k] = line;
  }
  return true;
}

bool to_text_set(PyObject* object, TextSet& out) {
  if (!PyAnySet_Check(object)) return cast_error(object, "set");
  PyRef iterator(PyObject_GetIter(object));
  if (!iterator) return false;
  out.reserve(static_cast<std::size_t>(PySet_Size(object)));
  while (PyObject* raw = PyIter_Next(iterator.get())) {
    PyRef item(raw);
    std::string text;
    if (!to_text(item.get(), text)) return false;
    out.insert(std::move(text));
  }
  return !PyErr_Occurred();
}

bool to_u64(PyObject* object, std::uint64_t& out) {
  PyRef index(PyNumber_Index(object));
  if (!index) return false;
  // Negative or too large: the interpreter's OverflowError, which is passed on unchanged.
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

// 1 when the attribute `attr` of `type` is the str `expected`; 0 otherwise, including
// when the type has no such attribute.
int type_attr_is(PyObject* type, const char* attr, const char* expected) {
  PyRef value(PyObject_GetAttrString(type, attr));
  if (!value) {
    PyErr_Clear();
    return 0;
  }
  return PyUnicode_Check(value.get()) &&
                 PyUnicode_CompareWithASCIIString(value.get(), expected) == 0
             ? 1
             : 0;
}

// NumPy's boolean scalar, recognised by its type's name and module so that NumPy need
// not be imported (or even installed) to take one.
bool is_numpy_bool(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  if (!type_attr_is(type, "__module__", "numpy")) return false;
  return type_attr_is(type, "__name__", "bool_") || type_attr_is(type, "__name__", "bool");
}

bool to_bool(PyObject* object, bool& out) {
  if (object == Py_True || object == Py_False) {
    out = object == Py_True;
    return true;
  }
  if (!is_numpy_bool(object)) return cast_error(object, "bool");
  PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
  if (number == nullptr || number->nb_bool == nullptr) {
    PyRef qualname(type_qualname(object));
    if (!qualname) return false;
    PyErr_Format(PyExc_TypeError, "object of type '%U' does not define a '__bool__' conversion",
                 qualname.get());
    return false;
  }
  int truth = PyObject_IsTrue(object);
  if (truth < 0) return false;
  out = truth == 1;
  return true;
}

bool to_bytes(PyObject* object, std::string& out) {
  if (PyBytes_Check(object)) {
    out.assign(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
    return true;
  }
  if (PyByteArray_Check(object)) {
    out.assign(PyByteArray_AS_STRING(object),
               static_cast<std::size_t>(PyByteArray_GET_SIZE(object)));
    return true;
  }
  PyRef owner;
  std::span<PyObject* const> items;
  if (!sequence_items(object, owner, items)) return false;
  out.reserve(items.size());
  for (PyObject* item : items) {
    // A non-integer gives the interpreter's TypeError, an int beyond a C long its
    // OverflowError.
    long value = PyLong_AsLong(item);
    if (value == -1 && PyErr_Occurred()) return false;
    if (value < 0 || value > 255) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      return false;
    }
    out.push_back(static_cast<char>(static_cast<unsigned char>(value)));
  }
  return true;
}

// Re-raises a pending refusal that is exactly TypeError as "argument '{}': {}", keeping
// the refused exception's cause; leaves every other exception as it is.
void prefix_type_error(const char* param) {
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr) return;
  if (Py_TYPE(raised) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    PyErr_SetRaisedException(raised);
    return;
  }
  PyRef old(raised);
  PyRef text(PyObject_Str(old.get()));
  if (!text) return;
  PyRef message(PyUnicode_FromFormat("argument '%s': %U", param, text.get()));
  if (!message) return;
  PyRef replacement(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!replacement) return;
  if (PyObject* cause = PyException_GetCause(old.get())) {
    PyException_SetCause(replacement.get(), cause);  // steals the new reference
  }
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

// The positional arguments into `given`; refuses more of them than the function has.
bool place_positional(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                      PyObject** given) {
  if (nargs > sig.param_count) {
    const char* verb = nargs == 1 ? "was" : "were";
    if (sig.required < sig.param_count) {
      PyErr_Format(PyExc_TypeError,
                   "%s() takes from %d to %d positional arguments but %zd %s given", sig.name,
                   sig.required, sig.param_count, nargs, verb);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes %d positional arguments but %zd %s given", sig.name,
                   sig.param_count, nargs, verb);
    }
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) given[i] = args[i];
  return true;
}

// The keyword arguments (`values`, in the order of `kwnames`) into `given`, after the
// positional ones; refuses an unknown name and a parameter given twice, at the first.
bool place_keywords(const Signature& sig, PyObject* const* values, PyObject* kwnames,
                    PyObject** given) {
  Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    int slot = -1;
    for (int i = 0; i < sig.param_count; ++i) {
      if (PyUnicode_CompareWithASCIIString(keyword, sig.params[i].name) == 0) {
        slot = i;
        break;
      }
    }
    if (slot < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name,
                   keyword);
      return false;
    }
    if (given[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.name,
                   sig.params[slot].name);
      return false;
    }
    given[slot] = values[k];
  }
  return true;
}

// Refuses a call that leaves required parameters unfilled, naming all of them in order.
bool check_required(const Signature& sig, PyObject* const* given) {
  int missing[kMaxParams];
  int missing_count = 0;
  for (int i = 0; i < sig.required; ++i) {
    if (given[i] == nullptr) missing[missing_count++] = i;
  }
  if (missing_count == 0) return true;
  std::string names;
  for (int m = 0; m < missing_count; ++m) {
    if (m > 0) {
      if (missing_count == 2) {
        names += " and ";
      } else {
        names += m == missing_count - 1 ? ", and " : ", ";
      }
    }
    names += '\'';
    names += sig.params[missing[m]].name;
    names += '\'';
  }
  PyErr_Format(PyExc_TypeError, "%s() missing %d required positional %s: %s", sig.name,
               missing_count, missing_count == 1 ? "argument" : "arguments", names.c_str());
  return false;
}

PyObject* raise_internal(const char* text) {
  PyObject* type = internal_failure_type();
  if (type == nullptr) return nullptr;
  PyRef message(
      PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "backslashreplace"));
  if (!message) return nullptr;
  PyErr_SetObject(type, message.get());
  return nullptr;
}

}  // namespace

bool cast_error(PyObject* object, const char* expected) {
  PyRef qualname(type_qualname(object));
  if (!qualname) return false;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be cast as '%s'", qualname.get(), expected);
  return false;
}

PyObject* internal_failure_type() {
  // The GIL serialises first use; the type lives as long as the process.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "_qm_native.InternalFailure",
        "A failure inside native code that is not an error of the operation.", PyExc_BaseException,
        nullptr);
  }
  return type;
}

bool Call::unpack(Fn fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature& sig = signature(fn);
  nargs = PyVectorcall_NARGS(nargs);
  PyObject* given[kMaxParams] = {};  // borrowed
  return place_positional(sig, args, nargs, given) &&
         place_keywords(sig, args + nargs, kwnames, given) && check_required(sig, given) &&
         convert(sig, given);
}

bool Call::convert(const Signature& sig, PyObject* const* given) {
  int json_param = -1;
  const LineList* earlier_lines = nullptr;
  for (int i = 0; i < sig.param_count; ++i) {
    const Param& param = sig.params[i];
    if (param.kind == Kind::Json) {
      // Converted after every other parameter, so a bad argument elsewhere is
      // reported before json.dumps runs.
      json_param = i;
      continue;
    }
    if (!convert_param(i, param, given[i], earlier_lines)) {
      prefix_type_error(param.name);
      return false;
    }
    if (param.kind == Kind::Lines) earlier_lines = &std::get<LineList>(slots_[i]);
  }
  if (json_param < 0) return true;
  json::JsonValue value;
  if (!json_value_from_py(given[json_param], value)) return false;
  slots_[json_param] = std::move(value);
  return true;
}

bool Call::convert_param(int i, const Param& param, PyObject* object,
                         const LineList* earlier_lines) {
  bool ok = true;
  switch (param.kind) {
    case Kind::Text: {
      std::string text;
      ok = to_text(object, text);
      slots_[i] = std::move(text);
      break;
    }
    case Kind::Name: {
      std::string text;
      ok = to_name(object, param.name, text);
      slots_[i] = std::move(text);
      break;
    }
    case Kind::OptText:
    case Kind::OptName: {
      std::optional<std::string> value;
      if (object != nullptr && object != Py_None) {
        std::string text;
        ok = param.kind == Kind::OptName ? to_name(object, param.name, text)
                                         : to_text(object, text);
        value = std::move(text);
      }
      slots_[i] = std::move(value);
      break;
    }
    case Kind::TextList: {
      std::vector<std::string> list;
      ok = to_text_list(object, list);
      slots_[i] = std::move(list);
      break;
    }
    case Kind::Lines: {
      LineList lines;
      ok = to_line_list(object, lines, earlier_lines);
      slots_[i] = std::move(lines);
      break;
    }
    case Kind::TextSet: {
      TextSet set;
      ok = to_text_set(object, set);
      slots_[i] = std::move(set);
      break;
    }
    case Kind::U64: {
      std::uint64_t value = 0;
      ok = to_u64(object, value);
      slots_[i] = value;
      break;
    }
    case Kind::OptU64: {
      std::optional<std::uint64_t> value;
      if (object != nullptr && object != Py_None) {
        std::uint64_t v = 0;
        ok = to_u64(object, v);
        value = v;
      }
      slots_[i] = value;
      break;
    }
    case Kind::Bool: {
      // The only optional bool is `reverse`, whose default is False.
      bool value = false;
      if (object != nullptr) ok = to_bool(object, value);
      slots_[i] = value;
      break;
    }
    case Kind::Bytes: {
      std::string bytes;
      ok = to_bytes(object, bytes);
      slots_[i] = std::move(bytes);
      break;
    }
    case Kind::Json:
      break;  // Call::convert takes it last
  }
  return ok;
}

PyObject* run_entry(Fn fn, Call& call, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    EntryBody body) noexcept {
  try {
    if (!call.unpack(fn, args, nargs, kwnames)) return nullptr;
    PyObject* result = body(call);
    // A result with an exception set, or none without one, is a broken entry: report
    // it rather than let the interpreter fail on it.
    if ((result == nullptr) != (PyErr_Occurred() != nullptr)) {
      if (result != nullptr) {
        Py_DECREF(result);
        PyErr_Clear();
      }
      return raise_internal("entry returned an inconsistent result");
    }
    return result;
  } catch (const std::exception& e) {
    return raise_internal(e.what());
  } catch (...) {
    return raise_internal(kGenericInternalFailure);
  }
}

PyObject* raise(const OpError& err) {
  const std::string& text = err.display();
  // Messages may carry paths that are not valid UTF-8; show such bytes escaped rather
  // than fail to raise.
  PyRef message(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
  if (!message) return nullptr;
  PyErr_SetObject(PyExc_RuntimeError, message.get());
  return nullptr;
}

}  // namespace qm::py
