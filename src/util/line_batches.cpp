#include "util/line_batches.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "util/fs.h"

namespace qm {

namespace {

// Enough to make the writes few, small enough that a pass over a large layer never
// holds much of it in memory.
constexpr std::size_t kBudgetBytes = std::size_t{16} << 20;

}  // namespace

Result<void> LineBatches::add(std::string_view name, std::string_view line) {
  auto at = pending_.find(name);
  if (at == pending_.end()) at = pending_.try_emplace(std::string(name)).first;
  std::string& text = at->second;
  text.append(line);
  text += '\n';
  pending_bytes_ += line.size() + 1;
  if (pending_bytes_ >= kBudgetBytes) return flush();
  return {};
}

Result<void> LineBatches::flush() {
  auto batches = std::move(pending_);
  pending_.clear();
  pending_bytes_ = 0;
  std::vector<const std::pair<const std::string, std::string>*> order;
  order.reserve(batches.size());
  for (const auto& batch : batches) order.push_back(&batch);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* batch : order) {
    if (Result<void> written = fs::append_line(dir_ / batch->first, batch->second); !written) {
      return written;
    }
  }
  return {};
}

}  // namespace qm
