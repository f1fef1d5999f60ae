#include "line_batches.h"

#include "util/fs.h"

namespace qm {

namespace {

// Enough to make the writes few, small enough that a pass over a large layer never
// holds much of it in memory.
constexpr std::size_t kBudgetBytes = std::size_t{16} << 20;

}  // namespace

Result<void> LineBatches::add(std::string_view name, std::string_view line) {
  auto it = pending_.find(name);
  if (it == pending_.end()) it = pending_.emplace(std::string(name), std::string()).first;
  it->second.append(line);
  it->second += '\n';
  pending_bytes_ += line.size() + 1;
  if (pending_bytes_ >= kBudgetBytes) return flush();
  return {};
}

Result<void> LineBatches::flush() {
  auto batches = std::move(pending_);
  pending_.clear();
  pending_bytes_ = 0;
  for (const auto& [name, text] : batches) {
    if (Result<void> written = fs::append_line(dir_ / name, text); !written) return written;
  }
  return {};
}

}  // namespace qm
