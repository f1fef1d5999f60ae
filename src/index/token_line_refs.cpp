#include "index/token_line_refs.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "json/plain_cursor.h"
#include "json/token_line.h"
#include "store/layout.h"
#include "store/token_index.h"
#include "util/fs.h"
#include "util/huge_pages.h"
#include "util/line_reader.h"
#include "util/numbered_dir.h"
#include "util/probe_queue.h"

namespace qm::token_line_refs {

using binary_index::IndexEntry;
using binary_index::Key;
using binary_index::TokenLineRef;

Result<void> TokenLineRefs::read(const std::filesystem::path& qm_dir, const std::string& tokenizer,
                                 std::uint32_t tokenizer_pos, EntryTable& entries,
                                 std::optional<token_bin_index::BinaryIndexBuilder>& bin,
                                 std::string& buffer, member_scan::MemberReader& reader) {
  const auto dir = storage::token_merged_dir(qm_dir, tokenizer);
  if (!fs::is_dir(dir)) return {};
  auto files = numbered::list_numbered(dir);
  if (!files) return std::unexpected(std::move(files.error()));
  // The token binary index reads the same numbered files, line by line: it is gathered
  // here, in the same pass, for the tokenizer names it accepts.
  if (token_index::check_tokenizer_name(tokenizer)) bin.emplace();
  // Room for what the files can hold at most, so that the lists are never copied as
  // they grow; only the pages used are ever touched. A source key takes 67 bytes of a
  // line at least (quotes and a comma around 64 digits), an entry 62.
  std::uint64_t bytes = 0;
  for (const auto& file : *files) {
    if (const auto size = fs::file_size(file.path)) bytes += *size;
  }
  constexpr std::uint64_t kMost = std::uint64_t{1} << 24;
  refs_.reserve(refs_.size() + std::min(bytes / 67, kMost));
  advise_huge_pages(refs_);
  if (bin) bin->reserve(bytes / 62, bytes / 67);
  // A reference whose numbers exceed its fields is left out; the line still counts.
  const bool name_fits = tokenizer.size() <= binary_index::kMaxTokenizerName;
  static constexpr std::string_view kNames[] = {"sources"};
  member_scan::Member members[1];
  struct KeyedLine {
    Key key;
    std::uint16_t file_number;
    std::uint32_t line_offset;
    std::uint32_t line_length;
  };
  ProbeQueue<KeyedLine> queue;
  const auto add = [this, &entries, tokenizer_pos](const KeyedLine& item) {
    refs_.push_back({static_cast<std::uint32_t>(entries.entry_for(item.key)), tokenizer_pos,
                     item.line_offset, item.line_length, item.file_number});
  };
  token_line::HexSourcesEntry hex;
  for (const auto& [number, path] : *files) {
    // Read rather than mapped: a map of a file that another process truncates faults on
    // access, a read just sees fewer bytes.
    const bool number_fits = number <= binary_index::kMaxFileNumber;
    auto read =
        for_each_raw_line_read(path, buffer, [&](std::string_view line, std::uint64_t offset) {
          const auto refer_key = [&](const Key& key) {
            entries.by_key.prefetch(key);
            queue.push({key, static_cast<std::uint16_t>(number), static_cast<std::uint32_t>(offset),
                        static_cast<std::uint32_t>(line.size())},
                       add);
          };
          const auto fits = [&] {
            return name_fits && number_fits && offset <= binary_index::kMaxPosition &&
                   line.size() <= binary_index::kMaxPosition;
          };
          // Nearly every line: the sorted form with keys for sources, decoded as it is
          // scanned.
          if (token_line::scan_hex_sources_entry(line, hex)) {
            if (bin) bin->add_hex_entry(number, offset, line.size(), hex);
            ++lines_;
            if (!fits()) return;
            for (std::size_t k = 0; k < hex.key_count; ++k) refer_key(hex.keys[k]);
            return;
          }
          if (bin) bin->add_line(number, offset, line);
          // The plain shapes the system writes are read without the JSON reader.
          const auto plain = token_line::scan_plain_entry(line);
          if (!plain) {
            if (!reader.read(line, kNames, members)) return;
            if (!members[0].present || members[0].kind != json::Next::Array) return;
          }
          ++lines_;
          if (!fits()) return;
          const auto refer = [&](std::string_view source) {
            if (const auto key = binary_index::parse_source_key(source)) refer_key(*key);
          };
          if (plain) {
            json::for_each_text(plain->sources, refer);
          } else {
            for (const std::string_view source : members[0].texts) refer(source);
          }
        });
    if (!read) return std::unexpected(std::move(read.error()));
  }
  queue.drain(add);
  return {};
}

// The references are first grouped by entry (a counting sort, stable, that moves the
// references themselves), so that each entry's list is grown once and filled from
// consecutive memory instead of being visited at random once per reference.
void TokenLineRefs::attach(const std::vector<std::string>& tokenizers,
                           std::vector<IndexEntry>& entries) {
  const std::size_t n = entries.size();
  std::vector<std::size_t> next(n + 1, 0);
  for (const Pending& ref : refs_) ++next[ref.entry + 1];
  for (std::size_t i = 0; i < n; ++i) next[i + 1] += next[i];
  std::vector<Pending> grouped;
  grouped.reserve(refs_.size());
  advise_huge_pages(grouped);
  grouped.resize(refs_.size());
  for (const Pending& ref : refs_) grouped[next[ref.entry]++] = ref;
  refs_ = {};
  // next[i] is now where entry i's references end, and so where entry i + 1's begin.
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (k == next[i]) continue;
    auto& refs = entries[i].refs;
    refs.reserve(refs.size() + (next[i] - k));
    for (; k < next[i]; ++k) {
      const Pending& ref = grouped[k];
      refs.emplace_back(std::in_place_type<TokenLineRef>, tokenizers[ref.tokenizer],
                        ref.file_number, ref.line_offset, ref.line_length);
    }
  }
}

}  // namespace qm::token_line_refs
