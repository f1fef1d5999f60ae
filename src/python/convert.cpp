// JsonValue <-> Python objects, and the result builders every entry uses.
//
// Into the system a value goes through text: the interpreter's own json.dumps writes
// it and the system's reader reads it back, so json.dumps's rules (accepted types, key
// spelling, ASCII escapes) and the reader's (number kinds, nesting limit) alone decide
// what a value becomes and so its content hash. Out of the system objects are built
// directly, which is what makes reading stored values faster than json.loads.
#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/show.h"
#include "json/reader.h"
#include "python/binding.h"
#include "python/str_from_utf8.h"
#include "util/seeded_hash.h"
#include "util/text_slots.h"

namespace qm::py {
namespace {

constexpr std::uint64_t kMaxExactInt = 9223372036854775807ULL;

// Integers up to 2^63 - 1 become ints; larger unsigned values become the nearest double,
// as every stored value read by a JSON peer would.
PyObject* uint_to_py(std::uint64_t value) {
  if (value <= kMaxExactInt) return PyLong_FromUnsignedLongLong(value);
  return PyFloat_FromDouble(static_cast<double>(value));
}

// Builds Python objects from values. Object keys recur across the records of one
// result, so one str per distinct short ASCII key is made and shared (dicts then also
// reuse its cached hash). The memo lives for one conversion only; the views it keys on
// point into the bytes of the strs it holds, so a value may be freed once converted.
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
  // Keys come from stored values, so they are hashed with the process's seed.
  std::unordered_map<std::string_view, PyObject*, SeededTextHash> keys_;  // strong references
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

// The strs of the texts that recur across the records of one result (section hashes in
// sources, the file name, the tokenizer), made once and shared. The table's views point
// into the records being converted, which outlive it. Texts past a length, and texts
// beyond a count, are made afresh each time, so data with no repeats costs one probe.
class TextStrs {
 public:
  TextStrs() = default;
  TextStrs(const TextStrs&) = delete;
  TextStrs& operator=(const TextStrs&) = delete;
  ~TextStrs() {
    for (const auto& slot : table_.slots()) Py_XDECREF(slot.value);
  }

  // A new reference to the str of `text`.
  PyObject* get(std::string_view text) {
    if (text.size() > kMaxBytes) return str_from_utf8(text);
    auto* slot = table_.find(text);
    if (slot != nullptr && slot->value != nullptr) return Py_NewRef(slot->value);
    PyObject* str = str_from_utf8(text);
    if (str == nullptr || slot == nullptr || table_.size() >= kMaxTexts) return str;
    table_.put(slot, text, Py_NewRef(str));
    return str;
  }

  // A new list of the strs of the `count` texts that `item(i)` gives.
  template <class Item>
  PyObject* list(std::size_t count, Item&& item) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
      PyObject* str = get(item(i));
      if (str == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), str);
    }
    return list;
  }

  // A new list of the strs of `items`.
  PyObject* list(const std::vector<std::string>& items) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
      PyObject* item = get(items[i]);
      if (item == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
  }

 private:
  static constexpr std::size_t kMaxBytes = 128;
  static constexpr std::size_t kMaxTexts = std::size_t{1} << 18;

  TextSlots<PyObject*> table_;  // strong references
};

// Interned key strs made once for one result and shared by all its dicts, whose inserts
// then reuse each key's cached hash.
class Keys {
 public:
  explicit Keys(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      PyObject* key = PyUnicode_InternFromString(name);
      if (key == nullptr) {
        ok_ = false;
        return;
      }
      keys_.emplace_back(key);
    }
  }
  bool ok() const { return ok_; }
  PyObject* operator[](std::size_t i) const { return keys_[i].get(); }

 private:
  std::vector<PyRef> keys_;
  bool ok_ = true;
};

// Inserts `value` (a new reference, consumed; nullptr means its creation failed) under
// `key`. False with an exception set on failure.
bool put(PyObject* dict, PyObject* key, PyObject* value) {
  if (value == nullptr) return false;
  const int status = PyDict_SetItem(dict, key, value);
  Py_DECREF(value);
  return status == 0;
}

// The record dicts of one result: keys interned once, recurring texts made once.
class RecordDicts {
 public:
  RecordDicts()
      : documents_{"file", "line_hash", "sources"},
        entries_{"revoked", "sources", "token_count", "tokenizer"} {}

  bool ok() const { return documents_.ok() && entries_.ok(); }

  // Keys in the sorted order of the record's JsonValue form: file, line_hash, sources.
  PyObject* document(const DocumentRecord& record) {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    if (!put(dict, documents_[0], texts_.get(record.file)) ||
        !put(dict, documents_[1], str_from_utf8(record.line_hash)) ||
        !put(dict, documents_[2], texts_.list(record.sources))) {
      Py_DECREF(dict);
      return nullptr;
    }
    return dict;
  }

  // The same from record i of a block.
  PyObject* document(const show::DocumentBlock& block, std::size_t i) {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    if (!put(dict, documents_[0], texts_.get(block.file(i))) ||
        !put(dict, documents_[1], str_from_utf8(block.line_hash(i))) ||
        !put(dict, documents_[2], texts_.list(block.source_count(i), [&](std::size_t j) {
          return block.source(i, j);
        }))) {
      Py_DECREF(dict);
      return nullptr;
    }
    return dict;
  }

  // Sorted keys as well; a count of 2^63 or more becomes a float like any other large
  // stored integer.
  PyObject* entry(const TokenIndexEntry& entry) {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    if (!put(dict, entries_[0], Py_NewRef(entry.revoked ? Py_True : Py_False)) ||
        !put(dict, entries_[1], texts_.list(entry.sources)) ||
        !put(dict, entries_[2], uint_to_py(entry.token_count)) ||
        !put(dict, entries_[3], texts_.get(entry.tokenizer))) {
      Py_DECREF(dict);
      return nullptr;
    }
    return dict;
  }

 private:
  Keys documents_;
  Keys entries_;
  TextStrs texts_;
};

// A new list of one dict per item, built with the collector paused.
template <class T, class Make>
PyObject* dict_list(const std::vector<T>& items, Make make) {
  GcPause pause;
  RecordDicts dicts;
  if (!dicts.ok()) return nullptr;
  PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = make(dicts, items[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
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

PyObject* document_records_to_py(const std::vector<DocumentRecord>& records) {
  return dict_list(records, [](RecordDicts& dicts, const DocumentRecord& record) {
    return dicts.document(record);
  });
}

struct DocumentDictList::State {
  GcPause pause;
  RecordDicts dicts;
  std::vector<PyObject*> items;  // strong references

  ~State() {
    for (PyObject* item : items) Py_DECREF(item);
  }
};

DocumentDictList::DocumentDictList() : state_(std::make_unique<State>()) {}

DocumentDictList::~DocumentDictList() = default;

bool DocumentDictList::add(const show::DocumentBlock& part) {
  if (!state_->dicts.ok()) return false;
  state_->items.reserve(state_->items.size() + part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    PyObject* item = state_->dicts.document(part, i);
    if (item == nullptr) return false;
    state_->items.push_back(item);
  }
  return true;
}

PyObject* DocumentDictList::finish() {
  if (!state_->dicts.ok()) return nullptr;
  std::vector<PyObject*>& items = state_->items;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items[i]);  // steals
  }
  items.clear();
  return list;
}

PyObject* token_index_entries_to_py(const std::vector<TokenIndexEntry>& entries) {
  return dict_list(
      entries, [](RecordDicts& dicts, const TokenIndexEntry& entry) { return dicts.entry(entry); });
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
