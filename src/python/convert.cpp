// JsonValue <-> Python objects, and the result builders every entry uses.
//
// Into the system a value goes through text: the interpreter's own json.dumps writes
// it and the system's reader reads it back, so json.dumps's rules (accepted types, key
// spelling, ASCII escapes) and the reader's (number kinds, nesting limit) alone decide
// what a value becomes and so its content hash. Out of the system objects are built
// directly, which is what makes reading stored values faster than json.loads.
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json/reader.h"
#include "python/binding.h"

namespace qm::py {
namespace {

constexpr std::uint64_t kMaxExactInt = 9223372036854775807ULL;

bool is_ascii(const char* data, std::size_t size) {
  std::size_t i = 0;
  // Eight bytes at a time: any byte with its top bit set makes the text non-ASCII.
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < size; ++i) {
    if (static_cast<unsigned char>(data[i]) & 0x80) return false;
  }
  return true;
}

// A new str from UTF-8 bytes; pure ASCII, by far the common case, is copied straight
// into a compact ASCII string without running the decoder.
PyObject* str_from_utf8(std::string_view text) {
  if (is_ascii(text.data(), text.size())) {
    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
    if (str == nullptr) return nullptr;
    if (!text.empty()) std::memcpy(PyUnicode_1BYTE_DATA(str), text.data(), text.size());
    return str;
  }
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

// Integers up to 2^63 - 1 become ints; larger unsigned values become the nearest double,
// as every stored value read by a JSON peer would.
PyObject* uint_to_py(std::uint64_t value) {
  if (value <= kMaxExactInt) return PyLong_FromUnsignedLongLong(value);
  return PyFloat_FromDouble(static_cast<double>(value));
}

// Builds Python objects from values. Object keys recur across the records of one
// result, so one str per distinct short key is made and shared (dicts then also reuse
// its cached hash). The memo lives for one conversion only; the views it keys on point
// into the values being converted, which outlive it.
class Builder {
 public:
  Builder() = default;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder() {
    for (auto& [text, str] : keys_) Py_DECREF(str);
  }

  PyObject* value(const json::JsonValue& v) {
    switch (v.kind()) {
      case json::Kind::Null:
        return Py_NewRef(Py_None);
      case json::Kind::Bool:
        return Py_NewRef(v.as_bool() ? Py_True : Py_False);
      case json::Kind::UInt:
        return uint_to_py(v.as_uint());
      case json::Kind::Int:
        return PyLong_FromLongLong(v.as_int());
      case json::Kind::Double:
        return PyFloat_FromDouble(v.as_double());
      case json::Kind::String:
        return str_from_utf8(v.as_string());
      case json::Kind::Array:
        return array(v.as_array());
      case json::Kind::Object:
        return object(v.as_object());
    }
    return Py_NewRef(Py_None);  // not reached: every kind is handled above
  }

  PyObject* array(const json::Array& items) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
      PyObject* item = value(items[i]);
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  }

  PyObject* object(const json::Object& members) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, member] : members) {
      PyRef k(key_str(key));
      if (!k) return nullptr;
      PyRef item(value(member));
      if (!item) return nullptr;
      if (PyDict_SetItem(dict.get(), k.get(), item.get()) < 0) return nullptr;
    }
    return dict.release();
  }

  // A new reference to the str of `key`.
  PyObject* key_str(std::string_view key) {
    if (key.size() > kMaxMemoKeyBytes) return str_from_utf8(key);
    auto found = keys_.find(key);
    if (found != keys_.end()) return Py_NewRef(found->second);
    PyObject* str = str_from_utf8(key);
    if (str == nullptr) return nullptr;
    // Only ASCII keys are kept: the memo's view then points into the str's own bytes,
    // which live as long as the memo holds the str, not into the value being converted.
    if (keys_.size() < kMaxMemoKeys && PyUnicode_IS_ASCII(str)) {
      std::string_view own(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(str)), key.size());
      keys_.emplace(own, Py_NewRef(str));
    }
    return str;
  }

 private:
  // Bounds keep the memo small when keys are long or all distinct (data as keys).
  static constexpr std::size_t kMaxMemoKeyBytes = 64;
  static constexpr std::size_t kMaxMemoKeys = 4096;
  std::unordered_map<std::string_view, PyObject*> keys_;  // strong references
};

// A new list of str.
PyObject* str_list(const std::vector<std::string>& items) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = str_from_utf8(items[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Inserts `value` (a new reference, consumed; nullptr means its creation failed) under
// `key`. False with an exception set on failure.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned(value);
  if (!owned) return false;
  return PyDict_SetItemString(dict, key, owned.get()) == 0;
}

}  // namespace

PyObject* py_none() { return Py_NewRef(Py_None); }

PyObject* py_str(std::string_view utf8) { return str_from_utf8(utf8); }

PyObject* py_uint(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }

PyObject* py_bytes(std::string_view bytes) {
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* py_str_list(const std::vector<std::string>& items) { return str_list(items); }

PyObject* py_count_dict(std::initializer_list<std::pair<const char*, std::uint64_t>> items) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, count] : items) {
    // Counts are ints, never bools, whatever their value.
    if (!set_item(dict.get(), key, PyLong_FromUnsignedLongLong(count))) return nullptr;
  }
  return dict.release();
}

PyObject* json_value_to_py(const json::JsonValue& value) {
  Builder builder;
  return builder.value(value);
}

PyObject* json_values_to_py(std::vector<json::JsonValue>&& values) {
  std::vector<json::JsonValue> owned = std::move(values);
  GcPause pause;
  Builder builder;
  PyRef list(PyList_New(static_cast<Py_ssize_t>(owned.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < owned.size(); ++i) {
    PyObject* item = builder.value(owned[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    // Freed while its memory is still in cache from the walk that converted it.
    owned[i] = json::JsonValue();
  }
  return list.release();
}

PyObject* document_record_to_py(const DocumentRecord& record) {
  // The dict of the record's JsonValue form, whose sorted keys give this order.
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  if (!set_item(dict.get(), "file", str_from_utf8(record.file)) ||
      !set_item(dict.get(), "line_hash", str_from_utf8(record.line_hash)) ||
      !set_item(dict.get(), "sources", str_list(record.sources))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* document_records_to_py(const std::vector<DocumentRecord>& records) {
  GcPause pause;
  PyRef list(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < records.size(); ++i) {
    PyObject* item = document_record_to_py(records[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* token_index_entry_to_py(const TokenIndexEntry& entry) {
  // The dict of the entry's JsonValue form: sorted keys, and a count of 2^63 or more
  // becomes a float like any other large stored integer.
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  if (!set_item(dict.get(), "revoked", Py_NewRef(entry.revoked ? Py_True : Py_False)) ||
      !set_item(dict.get(), "sources", str_list(entry.sources)) ||
      !set_item(dict.get(), "token_count", uint_to_py(entry.token_count)) ||
      !set_item(dict.get(), "tokenizer", str_from_utf8(entry.tokenizer))) {
    return nullptr;
  }
  return dict.release();
}

bool json_value_from_py(PyObject* object, json::JsonValue& out) {
  // Imported on every call, so whatever sys.modules holds now is what writes the text.
  PyRef json_module(PyImport_ImportModule("json"));
  if (!json_module) return false;
  PyRef name(PyUnicode_FromString("dumps"));
  if (!name) return false;
  PyRef text(PyObject_CallMethodOneArg(json_module.get(), name.get(), object));
  if (!text) return false;
  if (!PyUnicode_Check(text.get())) return cast_error(text.get(), "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) return false;
  // The text came from a str, so it is valid UTF-8 already.
  Result<json::JsonValue> parsed =
      json::parse(std::string_view(data, static_cast<std::size_t>(size)), false);
  if (!parsed) {
    raise(parsed.error());
    return false;
  }
  out = std::move(*parsed);
  return true;
}

}  // namespace qm::py
