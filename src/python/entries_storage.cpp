// Entries of the storage functions: init, the JSON Lines reader and appender, the shard
// path and readers, and the operation log. Each converts, calls, converts back.
#include <filesystem>
#include <utility>
#include <vector>

#include "python/entries.h"
#include "python/jsonl_objects.h"
#include "store/jsonl.h"
#include "store/layer_read.h"
#include "store/layout.h"
#include "store/oplog.h"

namespace {

namespace py = qm::py;
using qm::Result;
using qm::json::JsonValue;

// Values go to Python by move, so the list is converted without a copy.
PyObject* values_to_py(Result<std::vector<JsonValue>>&& read) {
  if (!read) return py::raise(read.error());
  return py::json_values_to_py(std::move(*read));
}

}  // namespace

QM_ENTRY(init) { return py::to_py(qm::storage::init(call.path<"qm_dir">())); }

// The lines become Python objects as they are read, with no JsonValue in between.
QM_ENTRY(jsonl_read) { return py::jsonl_file_to_py(call.path<"path">()); }

QM_ENTRY(jsonl_append) {
  return py::to_py(qm::storage::jsonl_append(call.path<"path">(), call.json<"record">()));
}

QM_ENTRY(shard_path_str) {
  auto path =
      qm::storage::shard_path(call.path<"qm_dir">(), call.text<"layer">(), call.text<"hash_hex">());
  return py::to_py(path, [](const std::filesystem::path& p) { return py::py_str(p.string()); });
}

QM_ENTRY(shard_read) {
  auto path =
      qm::storage::shard_path(call.path<"qm_dir">(), call.text<"layer">(), call.text<"hash_hex">());
  if (!path) return py::raise(path.error());
  return py::jsonl_file_to_py(*path);
}

QM_ENTRY(shard_iterate_all) {
  return values_to_py(qm::storage::shard_iterate_all(call.path<"qm_dir">(), call.text<"layer">()));
}

QM_ENTRY(oplog_append) {
  return py::to_py(qm::oplog::oplog_append(call.path<"qm_dir">(), call.text<"operation">(),
                                           call.text<"detail">()));
}
