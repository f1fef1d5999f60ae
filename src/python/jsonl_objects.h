// Python objects straight from JSON Lines text: each line is read by the reader core and
// its objects are made in the same pass, with no JsonValue in between. The values are
// exactly those json_values_to_py makes of parse(line): the same reading rules, number kinds
// and float rule, unsigned integers above 2^63 - 1 as the nearest float, and dicts whose
// keys iterate in the byte order of the keys, one member per key (the last one read).
// Runs on the calling thread with the GIL held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <filesystem>

namespace qm::py {

// A new list of the values of the lines of the file at `path` (split by the JSON Lines
// rule) that parse, in line order; a line that does not parse is skipped and leaves
// nothing behind. The file is read in blocks, so it is never held whole beside its
// objects. A missing or empty file gives an empty list; an open or read failure raises
// RuntimeError with the OS message, as storage::jsonl_read reports it. nullptr with a
// Python exception set on any failure.
PyObject* jsonl_file_to_py(const std::filesystem::path& path);

}  // namespace qm::py
