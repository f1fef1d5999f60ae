// PyInit__qm_native: the module's one exported symbol. The module object is made once
// per process, kept for the life of the process and handed out again on every later
// import, also after it was removed from sys.modules. Only the first interpreter that
// imports it may use it: the entries keep no per-interpreter state, and objects of one
// interpreter must not leak into another.
//
// The definition uses single-phase initialisation with m_size 0: with -1 the import
// system would copy the first module's dict into a fresh object on re-import instead of
// calling this function, and would skip it in other interpreters, so neither the
// same-object rule nor the refusal of a second interpreter could hold.
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>

#include "python/binding.h"
#include "python/entries.h"

namespace qm::py {
namespace {

using EntryFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept;

// Registration order, the order of the list, so that the row of Fn f is kEntries[f].
#define QM_ENTRY_ROW(fn_name, ...) &entry_##fn_name,
constexpr EntryFn kEntries[kFunctionCount] = {QM_FUNCTIONS(QM_ENTRY_ROW, , )};
#undef QM_ENTRY_ROW

// The method records must outlive every function object made from them: static.
PyMethodDef g_methods[kFunctionCount + 1];

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_qm_native",
    "",       // the docstring is the empty str, not None
    0,        // see the file comment: not -1
    nullptr,  // functions are added one by one, in order, by register_functions
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The id of the first interpreter that imported the module; -1 until then.
std::atomic<std::int64_t> g_interpreter_id{-1};
// Guards the creation of g_module; held without the GIL while waiting.
std::mutex g_create_mutex;
// The module object, set once when the first import succeeds; never released.
PyObject* g_module = nullptr;

void fill_method_defs() {
  for (int i = 0; i < kFunctionCount; ++i) {
    const Fn fn = static_cast<Fn>(i);
    g_methods[i].ml_name = signature(fn).name;
    // The cast through void(*)(void) is the interpreter's documented way to store a
    // fast-call function in the generic slot.
    g_methods[i].ml_meth =
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(kEntries[i]));
    g_methods[i].ml_flags = METH_FASTCALL | METH_KEYWORDS;
    g_methods[i].ml_doc = docstring(fn);
  }
  g_methods[kFunctionCount] = PyMethodDef{nullptr, nullptr, 0, nullptr};
}

// Adds each function bound to the module, appending its __name__ to __all__ as it goes.
bool register_functions(PyObject* module) {
  PyRef module_name(PyModule_GetNameObject(module));
  if (!module_name) return false;
  PyRef all;
  for (int i = 0; i < kFunctionCount; ++i) {
    PyRef function(PyCMethod_New(&g_methods[i], module, module_name.get(), nullptr));
    if (!function) return false;
    PyRef name(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return false;
    if (!PyUnicode_Check(name.get())) {
      PyErr_SetString(PyExc_TypeError, "function __name__ is not a str");
      return false;
    }
    if (!all) {
      all = PyRef(PyList_New(0));
      if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    if (PyList_Append(all.get(), name.get()) < 0) return false;
    if (PyObject_SetAttr(module, name.get(), function.get()) < 0) return false;
  }
  return true;
}

// Waits for the creation guard with the GIL released, so that a thread importing at
// the same moment, which holds the guard and may need the GIL back, can finish.
std::unique_lock<std::mutex> lock_creation() {
  std::unique_lock<std::mutex> lock(g_create_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    Py_BEGIN_ALLOW_THREADS lock.lock();
    Py_END_ALLOW_THREADS
  }
  return lock;
}

PyObject* init_module() {
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return nullptr;
  std::int64_t expected = -1;
  if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "module _qm_native does not support sub-interpreters: only the first "
                    "interpreter that imports it in a process can use it");
    return nullptr;
  }

  std::unique_lock<std::mutex> lock = lock_creation();
  if (g_module != nullptr) return Py_NewRef(g_module);

  fill_method_defs();
  PyRef module(PyModule_Create(&g_module_def));
  if (!module) return nullptr;
  // The failure-path type is made now, while nothing is failing yet.
  if (internal_failure_type() == nullptr) return nullptr;
  if (!register_functions(module.get())) return nullptr;
  g_module = Py_NewRef(module.get());
  return module.release();
}

}  // namespace
}  // namespace qm::py

PyMODINIT_FUNC PyInit__qm_native(void) {
  try {
    return qm::py::init_module();
  } catch (const std::exception& e) {
    PyObject* type = qm::py::internal_failure_type();
    if (type != nullptr) PyErr_SetString(type, e.what());
    return nullptr;
  } catch (...) {
    PyObject* type = qm::py::internal_failure_type();
    if (type != nullptr) PyErr_SetString(type, "internal failure while creating the module");
    return nullptr;
  }
}
