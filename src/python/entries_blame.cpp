// Entries of blame and the line diff.
#include "python/entries.h"

using qm::py::Fn;
using qm::py::not_implemented;

QM_ENTRY(blame) { return not_implemented(Fn::blame); }
QM_ENTRY(blame_diff) { return not_implemented(Fn::blame_diff); }
