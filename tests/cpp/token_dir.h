// What the tests of the token index files share: a root whose merged directory for
// tokenizer "t" exists and is empty, and the entry line the appender writes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace qm::testing {

// An entry line as token_index_append writes it: members in the appender's order, the
// texts as given (no escaping).
inline std::string entry_text(int count, const std::vector<std::string>& sources, bool revoked,
                              const std::string& tokenizer = "t") {
  std::string s = "{\"token_count\":" + std::to_string(count) + ",\"sources\":[";
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i) s += ',';
    s += '"';
    s += sources[i];
    s += '"';
  }
  s += "],\"tokenizer\":\"" + tokenizer + "\",\"revoked\":";
  s += revoked ? "true}" : "false}";
  return s;
}

class MergedTokenDirTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = dir_;
    merged_ = root_ / ".qm" / "token-index.t";
    std::filesystem::create_directories(merged_);
  }

  std::filesystem::path root_;
  std::filesystem::path merged_;
};

}  // namespace qm::testing
