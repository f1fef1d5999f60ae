// Declarations of the entries, one per function of the list in functions.h, defined with
// QM_ENTRY in the entries_*.cpp files and registered by module.cpp in list order. They
// are declared hidden, so an entry that no file defines fails the module's link instead
// of its import.
#pragma once

#include "python/binding.h"

#define QM_DECLARE_ENTRY(fn_name, ...)                                                             \
  [[gnu::visibility("hidden")]] PyObject* entry_##fn_name(PyObject*, PyObject* const*, Py_ssize_t, \
                                                          PyObject*) noexcept;
QM_FUNCTIONS(QM_DECLARE_ENTRY, , )
#undef QM_DECLARE_ENTRY
