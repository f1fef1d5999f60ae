/*
 * Gives each distinct text a number: hash-like texts are keyed by their 32 bytes, others by their
 * seeded text hash.
 */
#include "util/text_ids.h"

namespace qm {

std::size_t TextIds::find(std::string_view text) const {
  if (const auto key = key_of(text)) return hashes_.find(*key);
  return others_.find(text_hash_(text), [&](std::size_t id) { return texts_[id] == text; });
}

std::size_t TextIds::add(std::string_view text) {
  const auto key = key_of(text);
  const auto [id, added] =
      key ? hashes_.insert(*key, texts_.size())
          : others_.insert(
                text_hash_(text), [&](std::size_t id) { return texts_[id] == text; },
                texts_.size());
  // The new number is texts_.size(), so the text is appended only when the insert added it.
  if (added) texts_.emplace_back(text);
  return id;
}

}  // namespace qm
