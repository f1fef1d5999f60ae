// The entry of build_index.
#include "python/entries.h"

using qm::py::Fn;
using qm::py::not_implemented;

QM_ENTRY(build_index) { return not_implemented(Fn::build_index); }
