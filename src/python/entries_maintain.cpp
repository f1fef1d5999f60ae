// Entries of clean and merge_absorb.
#include "python/entries.h"

using qm::py::Fn;
using qm::py::not_implemented;

QM_ENTRY(clean) { return not_implemented(Fn::clean); }
QM_ENTRY(merge_absorb) { return not_implemented(Fn::merge_absorb); }
