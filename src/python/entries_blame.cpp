// Entries of blame and the line diff.
#include <cstddef>

#include "index/blame.h"
#include "python/entries.h"

namespace {

namespace py = qm::py;
using qm::myers::Op;
using qm::myers::OpKind;

// The opcode tags, in the order of OpKind.
constexpr const char* kTags[] = {"equal", "delete", "insert", "replace"};
static_assert(static_cast<int>(OpKind::equal) == 0 && static_cast<int>(OpKind::remove) == 1 &&
              static_cast<int>(OpKind::insert) == 2 && static_cast<int>(OpKind::replace) == 3);

// (tag, i1, i2, j1, j2) tuples; the four tag strs are made once and shared by the tuples,
// and bounds below 257 are the interpreter's shared small ints.
PyObject* opcodes_to_py(const std::vector<Op>& ops) {
  py::GcPause pause;
  py::PyRef tags[4];
  for (int k = 0; k < 4; ++k) {
    tags[k] = py::PyRef(PyUnicode_InternFromString(kTags[k]));
    if (!tags[k]) return nullptr;
  }
  py::PyRef list(PyList_New(static_cast<Py_ssize_t>(ops.size())));
  if (!list) return nullptr;
  for (std::size_t n = 0; n < ops.size(); ++n) {
    const Op& op = ops[n];
    py::PyRef tuple(PyTuple_New(5));
    if (!tuple) return nullptr;
    PyObject* tag = tags[static_cast<int>(op.kind)].get();
    Py_INCREF(tag);
    PyTuple_SET_ITEM(tuple.get(), 0, tag);  // steals
    const std::size_t bounds[4] = {op.old_index, op.old_index + op.old_length, op.new_index,
                                   op.new_index + op.new_length};
    for (int k = 0; k < 4; ++k) {
      PyObject* number = PyLong_FromSize_t(bounds[k]);
      if (number == nullptr) return nullptr;
      PyTuple_SET_ITEM(tuple.get(), k + 1, number);
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(n), tuple.release());
  }
  return list.release();
}

}  // namespace

QM_ENTRY(blame) {
  auto records =
      qm::blame::blame(call.path<"qm_dir">(), call.text<"file">(), call.text<"line_content">());
  return py::to_py(records, [](const auto& found) { return py::document_records_to_py(found); });
}

QM_ENTRY(blame_diff) {
  return opcodes_to_py(qm::blame::blame_diff(call.lines<"old_lines">(), call.lines<"new_lines">()));
}
