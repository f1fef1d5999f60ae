// Distinct texts numbered in the order they were first added, for the sets of a build
// (sources, sections, authors). Texts that look like content hashes, nearly all of them,
// are found by their 32 bytes; others by their text. The texts are owned here.
// Single-threaded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/hex.h"
#include "util/id_table.h"
#include "util/seeded_hash.h"

namespace qm {

class TextIds {
 public:
  using Key = KeyTable::Key;
  static constexpr std::size_t kNone = KeyTable::kNone;

  // The key of a text that stands for itself, 64 lowercase hexadecimal digits: unlike a
  // source key it keeps letter case apart, so that texts and keys correspond one to one.
  static std::optional<Key> key_of(std::string_view text) {
    return decode_hex_key<HexCase::kLower>(text);
  }

  // The number of the text, or kNone.
  std::size_t find(std::string_view text) const;
  // The number of the text, given the next number when it is new.
  std::size_t add(std::string_view text);
  // add() for a hash-like text given by its key; its text is not kept (texts() holds an
  // empty text for it), for sets whose texts are never written out.
  std::size_t add_key(const Key& key) {
    const auto [id, added] = hashes_.insert(key, texts_.size());
    if (added) texts_.emplace_back();
    return id;
  }
  // Loads the key's slot into the cache ahead of an add_key() a little later.
  void prefetch(const Key& key) const { hashes_.prefetch(key); }
  // The texts by number.
  const std::vector<std::string>& texts() const { return texts_; }
  std::size_t size() const { return texts_.size(); }

 private:
  KeyTable hashes_;
  IdTable others_;
  SeededTextHash text_hash_;  // the other texts come from files
  std::vector<std::string> texts_;
};

}  // namespace qm
