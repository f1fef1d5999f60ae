// The token line references of index.bin: for every line of a tokenizer's merged
// numbered files whose "sources" list names source keys, one reference (tokenizer, file
// number, line offset, line length) on each such key's entry. References are gathered
// tokenizer by tokenizer in reading order and attached to their entries in that order;
// the token binary index of the same files is gathered in the same pass. Single-threaded;
// one per build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "index/binary_index.h"
#include "index/token_bin_index.h"
#include "json/member_scan.h"
#include "util/error.h"
#include "util/id_table.h"

namespace qm::token_line_refs {

// The entries of index.bin as they are gathered, and the entry of each key.
struct EntryTable {
  std::vector<binary_index::IndexEntry> entries;
  KeyTable by_key;  // of two entries with one key, the later one

  // The entry of `key`, appended to the entries when there is none yet. Inline: the
  // token line pass calls it once per reference.
  std::size_t entry_for(const binary_index::Key& key) {
    const auto [id, added] = by_key.insert(key, entries.size());
    if (added) entries.push_back(binary_index::IndexEntry{key, {}});
    return id;
  }
};

class TokenLineRefs {
 public:
  // Reads the merged numbered files of `tokenizer` (position `tokenizer_pos` in the
  // build's list) under <qm_dir>/.qm, if its directory exists, by read(), through
  // `buffer` and, for lines not in the plain shapes, `reader`. Each line whose "sources"
  // is a list counts; each of its sources that is a source key gets a reference on its
  // entry, which is added to `entries` when new, unless the reference would not fit
  // index.bin's fields (tokenizer name, file number, offset, length). When the name is
  // one token binary indexes accept, `bin` is made and gathers that index. A listing or
  // read failure ends it with its message.
  Result<void> read(const std::filesystem::path& qm_dir, const std::string& tokenizer,
                    std::uint32_t tokenizer_pos, EntryTable& entries,
                    std::optional<token_bin_index::BinaryIndexBuilder>& bin, std::string& buffer,
                    member_scan::MemberReader& reader);

  // The lines counted so far.
  std::uint64_t lines() const { return lines_; }

  // Appends the references read so far to their entries (`tokenizers` names them by
  // position), after each entry's own, in reading order; then holds none.
  void attach(const std::vector<std::string>& tokenizers,
              std::vector<binary_index::IndexEntry>& entries);

 private:
  // A reference waiting for its entry's references to be laid out.
  struct Pending {
    std::uint32_t entry;      // an entry list past 2^32 would not fit index.bin's record count
    std::uint32_t tokenizer;  // position in the build's tokenizers
    std::uint32_t line_offset;
    std::uint32_t line_length;
    std::uint16_t file_number;
  };

  std::vector<Pending> refs_;  // in reading order
  std::uint64_t lines_ = 0;
};

}  // namespace qm::token_line_refs
