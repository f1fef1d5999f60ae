// The operation log <qm_dir>/.qm/log: one line per event, "{days}-{hh}:{mm}:{ss} {op}
// {detail}\n" in UTC, days counted from 1970-01-01. Appended with one write; never parsed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qm::oplog {

// The line for `seconds` since the epoch (a clock before 1970 is passed as 0).
std::string format_line(std::uint64_t seconds, std::string_view operation, std::string_view detail);

// Appends one line stamped with the current time. Creates the log but neither .qm nor
// qm_dir; a failure carries the OS message alone.
Result<void> oplog_append(const std::filesystem::path& qm_dir, std::string_view operation,
                          std::string_view detail);

}  // namespace qm::oplog
