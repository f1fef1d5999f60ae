// The entry of build_index.
#include "index/index_build.h"
#include "python/entries.h"

using namespace qm;

// build_index(qm_dir): the four counts, in this key order.
QM_ENTRY(build_index) {
  return py::to_py(
      index_build::build_index(call.path<"qm_dir">()), [](const index_build::BuildCounts& counts) {
        return py::py_count_dict({{"authors", counts.authors},
                                  {"sections", counts.sections},
                                  {"total", counts.total},
                                  {"token_index_entries", counts.token_index_entries}});
      });
}
