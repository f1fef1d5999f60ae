// Lines bound for many files of one directory, gathered per file and appended to each
// file in one write per flush. A pass that appends a million records to a few hundred
// shards so makes a few hundred writes instead of a million open-write-close rounds.
// Every line is still written whole, in order within its file, by an O_APPEND write
// that lands after whatever the file already holds. Single-threaded.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/seeded_hash.h"

namespace qm {

class LineBatches {
 public:
  // Files are named inside `dir`; nothing is created until a flush.
  explicit LineBatches(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Queues `line` (without its line feed, which is added) for the file `name`. Once the
  // queued bytes pass a budget every file is flushed, and that flush's failure is
  // returned; lines queued before a failure may or may not have been written.
  Result<void> add(std::string_view name, std::string_view line);

  // Appends what is queued, file by file in ascending name order, and empties the
  // queue. Stops at the first file that cannot be written: the files before it keep
  // their new lines, that file keeps none of this flush's (the append is cut back), the
  // rest get nothing. Creates a missing file, never a missing directory.
  Result<void> flush();

 private:
  std::filesystem::path dir_;
  // File name -> its queued lines, each ended by LF. A flush sorts the names, so that it
  // writes in a fixed order and a failure leaves a predictable state.
  SeededTextMap<std::string> pending_;
  std::size_t pending_bytes_ = 0;
};

}  // namespace qm
