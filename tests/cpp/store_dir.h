// The fixture of the tests of the store's files: a fresh directory, and the compact texts
// of what a reader gave.
#pragma once

#include <string>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "temp_dir.h"

namespace qm::testing {

class StorageDir : public TempDirTest {
 protected:
  static std::vector<std::string> texts(const std::vector<json::JsonValue>& values) {
    std::vector<std::string> out;
    for (const auto& v : values) out.push_back(json::to_text(v));
    return out;
  }
};

}  // namespace qm::testing
