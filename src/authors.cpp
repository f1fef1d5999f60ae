#include "authors.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "hash.h"
#include "json/value.h"
#include "storage.h"
#include "util/fs.h"
#include "util/lines.h"
#include "util/mmap.h"
#include "util/pool.h"

namespace qm::authors {
namespace {

bool matches(const Author& author, const std::optional<std::string>& name,
             const std::optional<std::string>& email) {
  return (!name || author.name == *name) && (!email || author.email == *email);
}

bool needs_escape(std::string_view text) {
  for (char c : text) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

// Finds, before any parsing, the lines of one buffer that can hold the filter value as
// one of their strings. A line without a backslash holds every string's bytes verbatim,
// so it can only match when it contains the value between double quotes; a line with a
// backslash may spell the value with escapes and is always a candidate. The buffer is
// searched as a whole, once per hit, so the many lines between hits cost a comparison
// each. A value that needs escapes itself gets no test. No line that would match is
// ever ruled out.
class Candidates {
 public:
  Candidates(std::string_view data, const std::optional<std::string>& value) : data_(data) {
    if (!value || needs_escape(*value)) return;
    quoted_ = '"' + *value + '"';
    hit_ = find_quoted(0);
    backslash_ = find_backslash(0);
  }

  // `line` must be a view into the buffer, and lines must be asked about in order.
  bool contains(std::string_view line) {
    if (quoted_.empty()) return true;
    const std::size_t end = static_cast<std::size_t>(line.data() - data_.data()) + line.size();
    // The quoted value holds no line feed or carriage return, so a hit that starts before
    // the end of the line lies wholly inside it.
    const bool candidate = hit_ < end || backslash_ < end;
    if (hit_ < end) hit_ = find_quoted(end);
    if (backslash_ < end) backslash_ = find_backslash(end);
    return candidate;
  }

 private:
  std::size_t find_quoted(std::size_t from) const {
    const void* at = ::memmem(data_.data() + from, data_.size() - from, quoted_.data(),
                              quoted_.size());
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - data_.data())
              : data_.size();
  }
  std::size_t find_backslash(std::size_t from) const {
    const void* at = std::memchr(data_.data() + from, '\\', data_.size() - from);
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - data_.data())
              : data_.size();
  }

  std::string_view data_;
  std::string quoted_;  // empty: every line is a candidate
  std::size_t hit_ = 0;        // offset of the next quoted value, or the buffer's size
  std::size_t backslash_ = 0;  // offset of the next backslash, or the buffer's size
};

// The records of one mapped shard that read as an Author and pass both filters, in line
// order. Lines are parsed straight from the mapped bytes.
std::vector<Author> matching_authors(const MappedFile& map, const std::optional<std::string>& name,
                                     const std::optional<std::string>& email) {
  // Either filter can rule a line out; the name is the more selective one in practice.
  Candidates candidates(map.text(), name ? name : email);
  std::vector<Author> kept;
  for_each_jsonl_line(map.text(), [&](std::string_view line) {
    if (!candidates.contains(line)) return;
    std::optional<Author> author = read_author(line);
    if (author && matches(*author, name, email)) kept.push_back(std::move(*author));
  });
  return kept;
}

// One file of the scan together with its map, which the caller releases when it likes.
struct ScannedFile {
  std::vector<Author> authors;
  std::optional<MappedFile> map;
};

ScannedFile scan_file(const std::filesystem::path& file, const std::optional<std::string>& name,
                      const std::optional<std::string>& email) {
  Result<std::optional<MappedFile>> map = open_mmap(file);
  // One unreadable file must not sink a scan of the whole layer: it contributes nothing.
  if (!map || !*map) return {};
  ScannedFile scanned{matching_authors(**map, name, email), std::move(*map)};
  return scanned;
}

}  // namespace

std::string author_id(std::string_view name, std::string_view email) {
  json::JsonValue identity = json::JsonValue::object({
      {"email", json::JsonValue::string(std::string(email))},
      {"name", json::JsonValue::string(std::string(name))},
  });
  return compute_hash(identity);
}

Result<Author> author_add(const std::filesystem::path& qm_dir, std::string_view name,
                          std::string_view email) {
  Author author{author_id(name, email), std::string(name), std::string(email), false};
  Result<std::filesystem::path> shard =
      storage::shard_path(qm_dir, storage::kAuthorsLayer, author.id);
  if (!shard) return std::unexpected(shard.error());

  std::string line = author_to_json(author);
  line += '\n';
  // The layer directory is not created here: a missing one means init has not run, and
  // the caller learns which shard could not be opened.
  Result<fs::File> file = storage::open_shard_context(fs::open_append(*shard), *shard);
  if (!file) return std::unexpected(file.error());
  if (Result<void> written = file->write_all(line); !written) {
    return std::unexpected(written.error());
  }
  return author;
}

std::vector<Author> scan_author_file(const std::filesystem::path& file,
                                     const std::optional<std::string>& name,
                                     const std::optional<std::string>& email) {
  return scan_file(file, name, email).authors;
}

Result<std::vector<Author>> author_query(const std::filesystem::path& qm_dir,
                                         const std::optional<std::string>& name,
                                         const std::optional<std::string>& email) {
  const std::filesystem::path layer = storage::layer_dir(qm_dir, storage::kAuthorsLayer);
  if (!fs::is_dir(layer)) return std::vector<Author>{};

  if (name && email) {
    // Every record of one id lives in the id's shard, so one file answers the query.
    Result<std::filesystem::path> shard =
        storage::shard_path(qm_dir, storage::kAuthorsLayer, author_id(*name, *email));
    if (!shard) return std::unexpected(shard.error());
    if (!fs::is_regular(*shard)) return std::vector<Author>{};
    Result<std::optional<MappedFile>> map = open_mmap(*shard);
    if (!map) return std::unexpected(map.error());
    if (!*map) return std::vector<Author>{};
    return matching_authors(**map, name, email);
  }

  Result<std::vector<fs::DirEntry>> listing = fs::list_dir(layer);
  if (!listing) return std::unexpected(listing.error());
  const std::vector<fs::DirEntry> files = storage::list_files(*listing);

  // The maps are released together on this thread once every worker is done: unmapping
  // takes the address space's lock and interrupts every core that runs a worker, so
  // unmapping inside the parallel loop stalls the whole pool.
  std::vector<ScannedFile> per_file = parallel_map<ScannedFile>(
      files.size(), [&](std::size_t i) { return scan_file(files[i].path, name, email); });

  std::size_t total = 0;
  for (const ScannedFile& part : per_file) total += part.authors.size();
  std::vector<Author> joined;
  joined.reserve(total);
  for (ScannedFile& part : per_file) {
    for (Author& author : part.authors) joined.push_back(std::move(author));
  }
  return joined;
}

}  // namespace qm::authors
