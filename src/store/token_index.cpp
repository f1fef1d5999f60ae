#include "store/token_index.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include "json/canonical.h"
#include "json/plain_cursor.h"
#include "json/reader.h"
#include "json/token_line.h"
#include "json/value.h"
#include "json/writer.h"
#include "store/jsonl.h"
#include "store/layout.h"
#include "util/fs.h"
#include "util/line_blocks.h"
#include "util/lines.h"
#include "util/pool.h"
#include "util/prefilter.h"

namespace qm::token_index {
namespace {

// Every file and directory of a tokenizer starts with this (twelve bytes).
constexpr std::string_view kPrefix = storage::kTokenIndexPrefix;
static_assert(kPrefix.size() == 12);

constexpr std::string_view kBadTokenizerName =
    "a tokenizer name must not contain a slash, a backslash or a NUL byte: ";

constexpr std::uint64_t kLargestNumber = std::numeric_limits<std::uint64_t>::max();

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::filesystem::path merged_dir(const std::filesystem::path& qm_dir, std::string_view tokenizer) {
  return storage::token_merged_dir(qm_dir, tokenizer);
}

// "token-index.<tokenizer>.<digits>", the digits being all that follows: another
// tokenizer whose name starts with "<tokenizer>." never matches, nor does ".bin".
bool is_pid_file_name(std::string_view name, std::string_view tokenizer) {
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  if (!name.starts_with(tokenizer)) return false;
  name.remove_prefix(tokenizer.size());
  if (!name.starts_with('.')) return false;
  name.remove_prefix(1);
  return !name.empty() && std::all_of(name.begin(), name.end(), is_ascii_digit);
}

// Writes `values` as canonical lines to a new numbered file. A file left half-written
// would have its lines merged a second time from the pid file that stays, so it is
// removed before the error goes back.
Result<void> write_numbered_file(const std::filesystem::path& path,
                                 const std::vector<json::JsonValue>& values) {
  std::string text;
  for (const json::JsonValue& value : values) {
    json::write(value, text);
    text += '\n';
  }
  Result<fs::File> file = fs::open_truncate(path);
  if (!file) return std::unexpected(file.error());
  if (Result<void> written = file->write_all(text); !written) {
    *file = fs::File();
    (void)fs::remove_file(path);  // the write's error is the one worth reporting
    return written;
  }
  return {};
}

}  // namespace

Result<void> check_tokenizer_name(std::string_view tokenizer) {
  if (tokenizer.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return fail(std::string(kBadTokenizerName) + std::string(tokenizer));
  }
  return {};
}

Result<void> token_index_write_pid(const std::filesystem::path& qm_dir, std::string_view tokenizer,
                                   std::uint64_t token_count,
                                   const std::vector<std::string>& sources) {
  if (Result<void> ok = check_tokenizer_name(tokenizer); !ok) return ok;
  const std::filesystem::path data = storage::data_dir(qm_dir);
  if (Result<void> made = fs::create_dirs(data); !made) return made;

  TokenIndexEntry entry{token_count, sources, std::string(tokenizer), false};
  std::string line;
  token_index_entry_to_json(entry, line);
  line += '\n';

  return fs::append_line(storage::token_pid_file(qm_dir, tokenizer, ::getpid()), line);
}

Result<MergeCounts> token_index_merge_pid_files(const std::filesystem::path& qm_dir,
                                                std::string_view tokenizer) {
  if (Result<void> ok = check_tokenizer_name(tokenizer); !ok) return std::unexpected(ok.error());
  const std::filesystem::path data = storage::data_dir(qm_dir);
  MergeCounts counts;
  if (!fs::is_dir(data)) return counts;

  Result<std::vector<fs::DirEntry>> listing = fs::list_dir(data);
  if (!listing) return std::unexpected(listing.error());
  std::vector<std::filesystem::path> pid_files;
  for (const fs::DirEntry& entry : *listing) {
    if (is_pid_file_name(entry.name, tokenizer) && fs::is_regular(entry)) {
      pid_files.push_back(entry.path);
    }
  }
  if (pid_files.empty()) return counts;

  const std::filesystem::path dir = merged_dir(qm_dir, tokenizer);
  if (Result<void> made = fs::create_dirs(dir); !made) return std::unexpected(made.error());
  Result<std::vector<numbered::NumberedFile>> present = numbered::list_numbered(dir);
  if (!present) return std::unexpected(present.error());
  // Every new file must be numbered above all present, so that none is overwritten;
  // when the largest value is taken there is no such number, and nothing is changed.
  Result<std::uint64_t> first = numbered::next_number(*present, dir);
  if (!first) return std::unexpected(first.error());
  std::uint64_t next = *first;
  bool exhausted = false;  // set once `next` itself has been used up

  for (const std::filesystem::path& pid_file : pid_files) {
    Result<std::vector<json::JsonValue>> values = storage::jsonl_read(pid_file);
    if (!values) return std::unexpected(values.error());
    if (values->empty()) {
      // Nothing to carry over; a leftover empty file is harmless, so its removal may fail.
      (void)fs::remove_file(pid_file);
      ++counts.pid_files_processed;
      continue;
    }
    if (exhausted) return std::unexpected(numbered::numbers_exhausted(dir));
    if (Result<void> written = write_numbered_file(dir / numbered_file_name(next), *values);
        !written) {
      return std::unexpected(written.error());
    }
    counts.lines_written += values->size();
    if (next == kLargestNumber) {
      exhausted = true;
    } else {
      ++next;
    }
    if (Result<void> removed = fs::remove_file(pid_file); !removed) {
      return std::unexpected(removed.error());
    }
    ++counts.pid_files_processed;
  }
  return counts;
}

Result<std::vector<std::string>> token_index_list_tokenizers(const std::filesystem::path& qm_dir) {
  const std::filesystem::path data = storage::data_dir(qm_dir);
  if (!fs::is_dir(data)) return std::vector<std::string>{};
  Result<std::vector<fs::DirEntry>> listing = fs::list_dir(data);
  if (!listing) return std::unexpected(listing.error());

  // std::set orders std::string by its bytes taken as unsigned, the order promised.
  std::set<std::string> names;
  for (const fs::DirEntry& entry : *listing) {
    std::string_view name = entry.name;
    if (!name.starts_with(kPrefix)) continue;
    std::string_view rest = name.substr(kPrefix.size());
    if (fs::is_dir(entry.path)) {
      // A merged directory carries the whole name, dots included.
      if (!rest.empty()) names.emplace(rest);
    } else if (fs::is_regular(entry)) {
      // A pid file or binary index: the name ends at the first dot, so a tokenizer
      // whose name holds a dot is found whole only through its merged directory.
      std::size_t dot = rest.find('.');
      if (dot != std::string_view::npos && dot > 0) names.emplace(rest.substr(0, dot));
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

Result<std::vector<std::pair<std::uint64_t, std::filesystem::path>>> list_merged_token_files(
    const std::filesystem::path& qm_dir, std::string_view tokenizer) {
  if (Result<void> ok = check_tokenizer_name(tokenizer); !ok) return std::unexpected(ok.error());
  Result<std::vector<numbered::NumberedFile>> listed =
      numbered::list_numbered(merged_dir(qm_dir, tokenizer));
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> files;
  files.reserve(listed->size());
  for (numbered::NumberedFile& file : *listed)
    files.emplace_back(file.number, std::move(file.path));
  return files;
}

Result<std::vector<TokenIndexEntry>> load_token_index_entries(const std::filesystem::path& qm_dir,
                                                              std::string_view tokenizer) {
  auto files = list_merged_token_files(qm_dir, tokenizer);
  if (!files) return std::unexpected(files.error());
  std::vector<TokenIndexEntry> entries;
  std::string bytes;
  for (const auto& numbered : *files) {
    Result<bool> read = fs::read_file(numbered.second, bytes);
    if (!read) return std::unexpected(read.error());
    for_each_jsonl_line(bytes, [&](std::string_view line) {
      if (std::optional<TokenIndexEntry> entry = read_token_index_entry(line)) {
        entries.push_back(std::move(*entry));
      }
    });
  }
  return entries;
}

Result<TokenStatus> token_index_token_status(const std::filesystem::path& qm_dir,
                                             std::string_view tokenizer) {
  Result<std::vector<TokenIndexEntry>> entries = load_token_index_entries(qm_dir, tokenizer);
  if (!entries) return std::unexpected(entries.error());
  TokenStatus status;
  for (const TokenIndexEntry& entry : *entries) {
    ++status.total_entries;
    if (entry.revoked) {
      ++status.revoked_entries;
    } else {
      ++status.active_entries;
    }
    // Kept in 64 bits, as the status defines it; only past 2^64 tokens would it wrap.
    status.total_tokens += entry.token_count;
  }
  return status;
}

}  // namespace qm::token_index

namespace qm::token_index {
namespace {

// The compact form of a true `revoked` member, quotes included: what the lines builder
// of the forget set looks for, without parsing.
constexpr std::string_view kRevokedLiteral = "\"revoked\":true";
static_assert(kRevokedLiteral.size() == 14);

// Whether `entry` meets `targets`: one of its sources is a member. The first such source
// decides, and an entry is counted once however many of its sources are members.
bool meets(const TokenIndexEntry& entry, const SourceSet& targets) {
  if (targets.empty()) return false;
  return std::any_of(entry.sources.begin(), entry.sources.end(),
                     [&](const std::string& source) { return targets.contains(source); });
}

// A revocation replaces a numbered file whole through a temporary beside it, so a
// failure part-way leaves the old lines intact. The old file, read to `read_to`, goes to
// `replaced`, so that lines appended to it meanwhile reach the new one.
Result<void> rewrite_numbered_file(const std::filesystem::path& path, std::string_view bytes,
                                   fs::File old, std::uint64_t read_to,
                                   std::vector<fs::ReplacedFile>& replaced) {
  const std::filesystem::path temp = storage::rewrite_temp_path(path);
  if (Result<void> written = fs::replace_file(path, bytes, temp); !written) return written;
  replaced.push_back(fs::carry_into(std::move(old), read_to, path));
  return {};
}


// Files at least this large are read and filtered in pieces on the pool.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// The whole of a regular file in `out`, as fs::read_file gives it (false for a missing
// file, the OS error for one that cannot be read), a large file read in pieces with
// pread() on the pool. A file that changes size while it is read is read again whole,
// so the bytes are always those of one read to the end.
Result<bool> read_file_in_pieces(const std::filesystem::path& path, std::string& out) {
  Result<std::optional<fs::File>> opened = fs::open_whole_read(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) {
    out.clear();
    return false;
  }
  const fs::File& file = **opened;
  Result<std::uint64_t> measured = file.size();
  if (!measured) return std::unexpected(std::move(measured.error()));
  const auto size = static_cast<std::size_t>(*measured);
  if (size < 4 * kPieceBytes) return fs::read_file(path, out);
  out.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  const std::size_t pieces = (size + kPieceBytes - 1) / kPieceBytes;
  const auto piece_size = [&](std::size_t piece) {
    return std::min(size, (piece + 1) * kPieceBytes) - piece * kPieceBytes;
  };
  std::vector<Result<std::size_t>> got =
      parallel_map<Result<std::size_t>>(pieces, [&](std::size_t piece) {
        return file.pread_full(out.data() + piece * kPieceBytes, piece_size(piece),
                               piece * kPieceBytes);
      });
  // A piece that came up short, or a byte past the size, means the file changed.
  bool whole = true;
  for (std::size_t piece = 0; piece < pieces; ++piece) {
    if (!got[piece]) return std::unexpected(std::move(got[piece].error()));
    if (*got[piece] != piece_size(piece)) whole = false;
  }
  char more = 0;
  if (whole) {
    Result<std::size_t> past = file.pread_full(&more, 1, size);
    if (past && *past == 0) return true;
  }
  return fs::read_file(path, out);
}

// The prefilter of the two filtered scans, built once per call. A line is a candidate
// when it holds a target's own bytes between two double quotes, unescaped on purpose: a
// target that JSON must escape, or one spelled with escapes in the line, is not found by
// the prefiltered scans, only by the revocation that parses every line. Nor is a target
// of fewer than two bytes.
class Prefilter {
 public:
  explicit Prefilter(const SourceSet& targets)
      : values_(searched_targets(targets)), set_(values_, kSpelling) {}

  // Calls keep(line) for the candidate lines of `bytes` (JSON Lines split), in order.
  template <class Keep>
  void for_each_candidate(std::string_view bytes, Keep&& keep) const {
    scan::for_each_candidate_line(bytes, values_, set_, keep, kSpelling);
  }

  // The same test line by line, for a walk over every line of `bytes`.
  scan::CandidateLines lines(std::string_view bytes) const {
    return scan::CandidateLines(bytes, values_, set_, kSpelling);
  }

 private:
  static constexpr scan::Spelling kSpelling = scan::Spelling::Verbatim;

  static std::vector<std::string> searched_targets(const SourceSet& targets) {
    std::vector<std::string> values;
    values.reserve(targets.size());
    for (const std::string& target : targets) {
      if (target.size() >= 2) values.push_back(target);
    }
    return values;
  }

  std::vector<std::string> values_;
  scan::QuotedValueSet set_;
};

}  // namespace

namespace {

Result<std::uint64_t> revoke_by_sources_in(const std::filesystem::path& qm_dir,
                                           std::string_view tokenizer, const SourceSet& targets,
                                           std::vector<fs::ReplacedFile>& replaced) {
  auto files = list_merged_token_files(qm_dir, tokenizer);
  if (!files) return std::unexpected(files.error());
  std::uint64_t total = 0;
  std::string bytes;
  std::string text;
  for (const auto& [number, path] : *files) {
    Result<std::optional<fs::File>> read = fs::read_file_kept(path, bytes);
    if (!read) return std::unexpected(read.error());
    if (!*read) continue;
    // Each line that parses as JSON becomes its canonical text, a changed entry the
    // canonical text of its four members; the lines that do not parse are dropped.
    text.clear();
    text.reserve(bytes.size());
    std::uint64_t changes = 0;
    for_each_jsonl_line(bytes, [&](std::string_view line) {
      const std::optional<token_line::PlainEntry> plain = token_line::scan_plain_entry(line);
      // A CR left after the split's own is white space to the reader, so such a line is
      // not its canonical text.
      if (plain && plain->form == token_line::Form::Sorted && !line.ends_with('\r')) {
        // Already canonical, with the four members only: a change is the flag alone.
        bool hit = false;
        if (!targets.empty()) {
          json::for_each_text(plain->sources, [&](std::string_view source) {
            hit = hit || targets.contains(source);
          });
        }
        if (hit) {
          constexpr std::string_view kHead = "{\"revoked\":";
          text += kHead;
          text += plain->revoked ? "false" : "true";
          text += line.substr(kHead.size() + (plain->revoked ? 4 : 5));
          ++changes;
        } else {
          text += line;
        }
        text += '\n';
        return;
      }
      const std::size_t mark = text.size();
      if (!json::canonicalize(line, text)) {
        text.resize(mark);
        return;
      }
      std::optional<TokenIndexEntry> entry = read_token_index_entry(line);
      if (!entry) {
        // The line reader refuses a declared member given twice, which a parsed value
        // cannot hold; the value decides, as it would after a full parse.
        if (Result<json::JsonValue> value = json::parse(line)) {
          entry = token_index_entry_from_value(*value);
        }
      }
      if (entry && meets(*entry, targets)) {
        entry->revoked = !entry->revoked;
        text.resize(mark);
        json::write(token_index_entry_to_value(*entry), text);
        ++changes;
      }
      text += '\n';
    });
    // A file without a change keeps its bytes and its modification time, so it does not
    // make the token binary index stale.
    if (changes == 0) continue;
    if (Result<void> written =
            rewrite_numbered_file(path, text, std::move(**read), bytes.size(), replaced);
        !written) {
      return std::unexpected(written.error());
    }
    total += changes;
  }
  return total;
}

Result<std::uint64_t> toggle_prefiltered_in(const std::filesystem::path& qm_dir,
                                            std::string_view tokenizer, const SourceSet& targets,
                                            std::vector<fs::ReplacedFile>& replaced) {
  auto files = list_merged_token_files(qm_dir, tokenizer);
  if (!files) return std::unexpected(files.error());
  if (files->empty()) return 0;
  const Prefilter prefilter(targets);
  std::uint64_t total = 0;
  std::string bytes;  // one file at a time, its buffer reused
  std::string out;
  for (const auto& [number, path] : *files) {
    Result<std::optional<fs::File>> read = fs::read_file_kept(path, bytes);
    if (!read) return std::unexpected(read.error());
    if (!*read) continue;
    out.clear();
    out.reserve(bytes.size() + 1);
    std::uint64_t changes = 0;
    // Runs of LF are skipped and a CR before an LF stays in the line, so an untouched
    // line is copied exactly; the reader takes that CR as trailing white space.
    scan::CandidateLines lines = prefilter.lines(bytes);
    for_each_raw_line(bytes, [&](std::string_view line) {
      if (lines.candidate(line)) {
        std::optional<TokenIndexEntry> entry = read_token_index_entry(line);
        if (entry && meets(*entry, targets)) {
          entry->revoked = !entry->revoked;
          token_index_entry_to_json(*entry, out);
          out += '\n';
          ++changes;
          return;
        }
      }
      out += line;
      out += '\n';
    });
    if (changes == 0) continue;
    if (Result<void> written =
            rewrite_numbered_file(path, out, std::move(**read), bytes.size(), replaced);
        !written) {
      return std::unexpected(written.error());
    }
    total += changes;
  }
  return total;
}

}  // namespace

Result<std::uint64_t> token_index_revoke_by_sources(const std::filesystem::path& qm_dir,
                                                    std::string_view tokenizer,
                                                    const SourceSet& targets) {
  std::vector<fs::ReplacedFile> replaced;
  return fs::after_following(replaced, revoke_by_sources_in(qm_dir, tokenizer, targets, replaced));
}

Result<std::uint64_t> toggle_revoked_prefiltered(const std::filesystem::path& qm_dir,
                                                 std::string_view tokenizer,
                                                 const SourceSet& targets) {
  std::vector<fs::ReplacedFile> replaced;
  return fs::after_following(replaced, toggle_prefiltered_in(qm_dir, tokenizer, targets, replaced));
}

Result<std::vector<TokenIndexEntry>> collect_entries_by_sources(const std::filesystem::path& qm_dir,
                                                                std::string_view tokenizer,
                                                                const SourceSet& targets) {
  auto files = list_merged_token_files(qm_dir, tokenizer);
  if (!files) return std::unexpected(files.error());
  std::vector<TokenIndexEntry> entries;
  if (files->empty()) return entries;
  const Prefilter prefilter(targets);
  std::string bytes;
  for (const auto& [number, path] : *files) {
    Result<bool> read = read_file_in_pieces(path, bytes);
    if (!read) return std::unexpected(read.error());
    if (!*read) continue;
    // Each piece, of whole lines, is filtered on the pool; the pieces' entries are joined
    // in file order.
    const std::vector<std::string_view> pieces = cut_line_blocks(bytes, kPieceBytes);
    std::vector<std::vector<TokenIndexEntry>> found =
        parallel_map<std::vector<TokenIndexEntry>>(pieces.size(), [&](std::size_t i) {
          std::vector<TokenIndexEntry> kept;
          prefilter.for_each_candidate(pieces[i], [&](std::string_view line) {
            std::optional<TokenIndexEntry> entry = read_token_index_entry(line);
            if (entry && meets(*entry, targets)) kept.push_back(std::move(*entry));
          });
          return kept;
        });
    for (std::vector<TokenIndexEntry>& part : found) {
      for (TokenIndexEntry& entry : part) entries.push_back(std::move(entry));
    }
  }
  return entries;
}

void drop_revoked_entries(std::vector<TokenIndexEntry>& entries) {
  std::erase_if(entries, [](const TokenIndexEntry& entry) { return entry.revoked; });
}

Result<ForgetSet> revoked_bitmap_from_lines(const std::filesystem::path& qm_dir,
                                            std::string_view tokenizer) {
  auto files = list_merged_token_files(qm_dir, tokenizer);
  if (!files) return std::unexpected(files.error());
  ForgetSet bits;
  std::string bytes;
  std::uint64_t i = 0;  // counts every non-empty line, parsable or not
  for (const auto& [number, path] : *files) {
    Result<bool> read = fs::read_file(path, bytes);
    if (!read) return std::unexpected(read.error());
    if (!*read) continue;
    for_each_jsonl_line(bytes, [&](std::string_view line) {
      if (i % 8 == 0) bits.push_back(0);
      if (line.find(kRevokedLiteral) != std::string_view::npos) {
        bits.back() |= static_cast<std::uint8_t>(1u << (i % 8));
      }
      ++i;
    });
  }
  return bits;
}

}  // namespace qm::token_index
