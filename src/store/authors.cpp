#include "store/authors.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "json/value.h"
#include "store/hash.h"
#include "store/layer_read.h"
#include "store/layout.h"
#include "store/open_context.h"
#include "util/fs.h"
#include "util/layer_scan.h"
#include "util/lines.h"
#include "util/prefilter.h"

namespace qm::authors {
namespace {

bool matches(const Author& author, const std::optional<std::string>& name,
             const std::optional<std::string>& email) {
  return (!name || author.name == *name) && (!email || author.email == *email);
}

// The records of one shard's bytes that read as an Author and pass both filters, in
// line order. Lines are parsed straight from the bytes; only lines that can hold the
// filter value are parsed at all.
std::vector<Author> matching_authors(std::string_view data, const std::optional<std::string>& name,
                                     const std::optional<std::string>& email) {
  // Either filter can rule a line out; the name is the more selective one in practice.
  const std::optional<std::string>& value = name ? name : email;
  std::vector<std::string> needles;
  if (value) {
    // A value that needs escapes itself gets no byte test: every line is a candidate.
    if (std::optional<std::string> quoted = scan::quoted_needle(*value)) {
      needles.push_back(std::move(*quoted));
    }
  }
  scan::LinePrefilter candidates(data, std::move(needles));
  std::vector<Author> kept;
  candidates.for_each_candidate([&](std::string_view line) {
    std::optional<Author> author = read_author(line);
    if (author && matches(*author, name, email)) kept.push_back(std::move(*author));
  });
  return kept;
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
  if (auto written = fs::append_line_at(*shard, *file, line); !written) {
    return std::unexpected(written.error());
  }
  return author;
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
    std::string bytes;
    Result<bool> read = fs::read_file(*shard, bytes);
    if (!read) return std::unexpected(read.error());
    return matching_authors(bytes, name, email);
  }

  Result<std::vector<std::filesystem::path>> files =
      storage::layer_files(qm_dir, storage::kAuthorsLayer);
  if (!files) return std::unexpected(files.error());
  std::vector<std::vector<Author>> per_file = scan::scan_files<std::vector<Author>>(
      *files, [&](std::string_view bytes) { return matching_authors(bytes, name, email); });

  std::size_t total = 0;
  for (const std::vector<Author>& part : per_file) total += part.size();
  std::vector<Author> joined;
  joined.reserve(total);
  for (std::vector<Author>& part : per_file) {
    for (Author& author : part) joined.push_back(std::move(author));
  }
  return joined;
}

}  // namespace qm::authors
