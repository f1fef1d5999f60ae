#include "store/oplog.h"

#include <chrono>
#include <cstdio>

#include "store/layout.h"
#include "util/fs.h"

namespace qm::oplog {

namespace {

constexpr std::uint64_t kSecondsPerDay = 86'400;

// Whole seconds since 1970-01-01 UTC; a clock set before 1970 counts as 0, not as an
// error, so that logging never fails on a badly set machine.
std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

std::string format_line(std::uint64_t seconds, std::string_view operation,
                        std::string_view detail) {
  // "{days}-{hh}:{mm}:{ss}": the day count is not a calendar date, only whole days since
  // the epoch, without padding or upper limit.
  const std::uint64_t days = seconds / kSecondsPerDay;
  const std::uint64_t rest = seconds - days * kSecondsPerDay;
  char stamp[48];
  const int n = std::snprintf(stamp, sizeof stamp, "%llu-%02llu:%02llu:%02llu",
                              static_cast<unsigned long long>(days),
                              static_cast<unsigned long long>(rest / 3600),
                              static_cast<unsigned long long>((rest % 3600) / 60),
                              static_cast<unsigned long long>(rest % 60));
  // Operation and detail go in as given: no quoting, no escaping.
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + operation.size() + detail.size() + 3);
  line.append(stamp, static_cast<std::size_t>(n));
  line += ' ';
  line.append(operation);
  line += ' ';
  line.append(detail);
  line += '\n';
  return line;
}

Result<void> oplog_append(const std::filesystem::path& qm_dir, std::string_view operation,
                          std::string_view detail) {
  // One O_APPEND write of the complete line, so concurrent loggers never interleave
  // within a line.
  return fs::append_line(storage::log_path(qm_dir), format_line(now_seconds(), operation, detail));
}

}  // namespace qm::oplog
