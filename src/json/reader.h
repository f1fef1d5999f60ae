// Reading JSON text into a JsonValue by the system's exact rules: one value with optional
// surrounding space/tab/LF/CR, nesting at most 127 deep, the number kinds and the float
// rule that content hashes depend on, and one message per cause with its position
// (" at line {} column {}", 1-based line and byte column). The reader keeps no state
// between calls and is safe on any thread. The record readers (records.h) parse lines
// with the same core without building a generic value.
#pragma once

#include <string_view>

#include "json/value.h"
#include "util/error.h"

namespace qm::json {

// Reads exactly one value from `text`. When `check_utf8` is true (the input came from
// bytes: lines of files) the bytes inside strings must be valid UTF-8. On failure the
// OpError's message is the cause followed by " at line {} column {}".
Result<JsonValue> parse(std::string_view text, bool check_utf8 = true);

}  // namespace qm::json
