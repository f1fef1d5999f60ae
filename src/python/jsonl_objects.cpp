#include "python/jsonl_objects.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "json/member_order.h"
#include "json/pull.h"
#include "python/binding.h"
#include "python/str_from_utf8.h"
#include "util/line_blocks.h"
#include "util/lines.h"

namespace qm::py {
namespace {

constexpr std::uint64_t kMaxExactInt = 9223372036854775807ULL;

// The strs of recently seen short ASCII keys, in a table of small sets chosen by a hash
// of the key's bytes, each set kept in order of last use; a key missing from its full
// set replaces the one used longest ago. Records of one file repeat a few dozen keys,
// which then share one str each (and its cached hash, so the dicts need not hash them
// again), while keys that never repeat (data used as keys) cost a slot each and no
// growth. Sets of several ways keep two frequent keys that hash alike from evicting
// each other on every record.
class KeyCache {
 public:
  KeyCache() = default;
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;
  ~KeyCache() {
    for (PyObject* str : slots_) Py_XDECREF(str);
  }

  // A new reference to the str of `key`; nullptr with an exception set on failure.
  PyObject* get(std::string_view key) {
    if (key.size() > kMaxKeyBytes) return str_from_valid_utf8(key);
    PyObject** set = slots_ + set_of(key) * kWays;
    for (std::size_t way = 0; way < kWays && set[way] != nullptr; ++way) {
      PyObject* cached = set[way];
      if (static_cast<std::size_t>(PyUnicode_GET_LENGTH(cached)) == key.size() &&
          std::memcmp(PyUnicode_1BYTE_DATA(cached), key.data(), key.size()) == 0) {
        // Moved to the front of its set.
        for (std::size_t w = way; w > 0; --w) set[w] = set[w - 1];
        set[0] = cached;
        return Py_NewRef(cached);
      }
    }
    PyObject* str = str_from_valid_utf8(key);
    if (str == nullptr || !PyUnicode_IS_ASCII(str)) return str;
    Py_XDECREF(set[kWays - 1]);
    for (std::size_t w = kWays - 1; w > 0; --w) set[w] = set[w - 1];
    set[0] = Py_NewRef(str);
    return str;
  }

 private:
  static constexpr std::size_t kSets = 256;
  static constexpr std::size_t kWays = 4;
  static constexpr std::size_t kMaxKeyBytes = 64;

  static std::size_t set_of(std::string_view key) {
    // The first and last eight bytes (overlapping for short keys) and the length.
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    if (key.size() >= 8) {
      std::memcpy(&head, key.data(), 8);
      std::memcpy(&tail, key.data() + key.size() - 8, 8);
    } else {
      std::memcpy(&head, key.data(), key.size());
    }
    const std::uint64_t h =
        (head * 0x9E3779B97F4A7C15ULL) ^ ((tail + key.size()) * 0xC2B2AE3D27D4EB4FULL);
    return static_cast<std::size_t>((h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ULL >> 56) % kSets;
  }

  PyObject* slots_[kSets * kWays] = {};  // strong references, ASCII strs only
};

// A key read and not yet put into its dict: its str and its bytes in the key arena.
struct PendingKey {
  PyObject* str;  // strong reference
  std::size_t offset;
  std::size_t size;
};

// Walks one line with the pull parser and makes its objects as it goes. The parts of the
// containers open on the path sit on shared stacks (values, keys) until their container
// closes; a line that fails part-way has its parts released, so it leaves nothing.
class LineBuilder {
 public:
  LineBuilder() = default;
  LineBuilder(const LineBuilder&) = delete;
  LineBuilder& operator=(const LineBuilder&) = delete;
  ~LineBuilder() { release_parts(); }

  // Reads `line`; on success appends a new reference to its value to `out`. A line that
  // does not parse adds nothing. False only when an object could not be made (a Python
  // exception is then set).
  bool line(std::string_view text, std::vector<PyObject*>& out) {
    json::Pull pull(text, true);
    pull_ = &pull;
    const bool ok = value() && pull.finish();
    pull_ = nullptr;
    if (ok) {
      out.push_back(values_.back());
      values_.clear();
      return true;
    }
    release_parts();
    if (python_failed_) return false;
    // A line that stops parsing before any object fails is skipped without report: a
    // half-written last line of another process's append reads as one of them.
    return true;
  }

 private:
  bool push(PyObject* object) {
    if (object == nullptr) {
      python_failed_ = true;
      return false;
    }
    values_.push_back(object);
    return true;
  }

  bool value() {
    json::Pull& pull = *pull_;
    json::Next next;
    if (!pull.peek_value(next)) return false;
    switch (next) {
      case json::Next::Null:
        return pull.read_literal(next) && push(Py_NewRef(Py_None));
      case json::Next::True:
        return pull.read_literal(next) && push(Py_NewRef(Py_True));
      case json::Next::False:
        return pull.read_literal(next) && push(Py_NewRef(Py_False));
      case json::Next::Number: {
        json::Number n;
        if (!pull.read_number(n)) return false;
        switch (n.kind) {
          case json::Number::Kind::UInt:
            // As every JSON peer reads them, integers past 2^63 - 1 become the nearest double.
            return push(n.u <= kMaxExactInt ? PyLong_FromUnsignedLongLong(n.u)
                                            : PyFloat_FromDouble(static_cast<double>(n.u)));
          case json::Number::Kind::Int:
            return push(PyLong_FromLongLong(n.i));
          case json::Number::Kind::Double:
            return push(PyFloat_FromDouble(n.d));
        }
        return false;
      }
      case json::Next::String: {
        std::string_view s;
        return pull.read_string(s, scratch_) && push(str_from_valid_utf8(s));
      }
      case json::Next::Array:
        return array();
      case json::Next::Object:
        return object();
    }
    return false;
  }

  bool array() {
    json::Pull& pull = *pull_;
    const std::size_t base = values_.size();
    bool more;
    if (!pull.begin_array() || !pull.array_next(true, more)) return false;
    while (more) {
      if (!value() || !pull.array_next(false, more)) return false;
    }
    const std::size_t count = values_.size() - base;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    if (list == nullptr) {
      python_failed_ = true;
      return false;
    }
    // The list takes over the elements' references.
    for (std::size_t i = 0; i < count; ++i) {
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), values_[base + i]);
    }
    values_.resize(base);
    values_.push_back(list);
    return true;
  }

  bool object() {
    json::Pull& pull = *pull_;
    const std::size_t value_base = values_.size();
    const std::size_t key_base = keys_.size();
    const std::size_t bytes_base = key_bytes_.size();
    bool more;
    std::string_view key;
    if (!pull.begin_object() || !pull.object_next(true, more, key, scratch_)) return false;
    while (more) {
      // The key may live in `scratch_`, which the value reuses: its bytes are kept now.
      PyObject* str = keys_cache_.get(key);
      if (str == nullptr) {
        python_failed_ = true;
        return false;
      }
      keys_.push_back(PendingKey{str, key_bytes_.size(), key.size()});
      key_bytes_.append(key);
      if (!value() || !pull.object_next(false, more, key, scratch_)) return false;
    }
    PyObject* dict = make_dict(key_base, value_base);
    for (std::size_t i = key_base; i < keys_.size(); ++i) Py_DECREF(keys_[i].str);
    for (std::size_t i = value_base; i < values_.size(); ++i) Py_DECREF(values_[i]);
    keys_.resize(key_base);
    key_bytes_.resize(bytes_base);
    values_.resize(value_base);
    if (dict == nullptr) {
      python_failed_ = true;
      return false;
    }
    values_.push_back(dict);
    return true;
  }

  std::string_view key_at(std::size_t i) const {
    return std::string_view(key_bytes_).substr(keys_[i].offset, keys_[i].size);
  }

  // A new dict of the members pushed since the bases, in key byte order, the last of
  // equal keys kept; the pushed references stay with the caller.
  PyObject* make_dict(std::size_t key_base, std::size_t value_base) {
    const std::size_t count = keys_.size() - key_base;
    PyRef dict(_PyDict_NewPresized(static_cast<Py_ssize_t>(count)));
    if (!dict) return nullptr;
    // Canonical text arrives sorted and unique: then the text order is the order.
    if (json::strictly_ascending(count, [&](std::size_t a, std::size_t b) {
          return key_at(key_base + a) < key_at(key_base + b);
        })) {
      for (std::size_t i = 0; i < count; ++i) {
        if (PyDict_SetItem(dict.get(), keys_[key_base + i].str, values_[value_base + i]) < 0) {
          return nullptr;
        }
      }
      return dict.release();
    }
    json::canonical_member_order(
        order_, std::size_t{0}, count,
        [&](std::size_t a, std::size_t b) { return key_at(key_base + a) < key_at(key_base + b); },
        [&](std::size_t a, std::size_t b) { return key_at(key_base + a) == key_at(key_base + b); });
    for (std::size_t i : order_) {
      if (PyDict_SetItem(dict.get(), keys_[key_base + i].str, values_[value_base + i]) < 0) {
        return nullptr;
      }
    }
    return dict.release();
  }

  void release_parts() {
    for (PyObject* v : values_) Py_DECREF(v);
    for (const PendingKey& k : keys_) Py_DECREF(k.str);
    values_.clear();
    keys_.clear();
    key_bytes_.clear();
  }

  json::Pull* pull_ = nullptr;
  bool python_failed_ = false;
  std::vector<PyObject*> values_;  // strong references: parts of the open containers
  std::vector<PendingKey> keys_;   // keys of the open objects, strong references
  std::string key_bytes_;          // their bytes, for ordering the members
  std::vector<std::size_t> order_;
  std::string scratch_;  // decoded strings and keys
  KeyCache keys_cache_;
};

}  // namespace

PyObject* jsonl_file_to_py(const std::filesystem::path& path) {
  GcPause pause;
  LineBuilder builder;
  std::vector<PyObject*> values;  // strong references, handed to the list at the end
  auto release_values = [&] {
    for (PyObject* v : values) Py_DECREF(v);
  };
  bool python_failed = false;
  Result<bool> read = fs::read_line_blocks(path, [&](std::string_view block) {
    for_each_jsonl_line(block, [&](std::string_view line) {
      if (!python_failed && !builder.line(line, values)) python_failed = true;
    });
    return !python_failed;
  });
  if (python_failed) {
    release_values();
    return nullptr;
  }
  if (!read) {
    // A read failure midway fails the whole call, as reading the file whole would.
    release_values();
    return raise(read.error());
  }
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) {
    release_values();
    return nullptr;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), values[i]);
  }
  return list;
}

}  // namespace qm::py
