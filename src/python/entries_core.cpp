// The entry of compute_hash.
#include "python/entries.h"
#include "store/hash.h"

// The conversion of `data` is the only failure: hashing cannot fail.
QM_ENTRY(compute_hash) { return qm::py::py_str(qm::compute_hash(call.json<"data">())); }
