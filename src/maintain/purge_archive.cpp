#include "maintain/purge_archive.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "json/canonical.h"
#include "json/member_scan.h"
#include "store/jsonl.h"
#include "store/layout.h"
#include "store/oplog.h"
#include "util/fs.h"

namespace qm::purge {

namespace {

constexpr std::string_view kNoArchive = "No purge archive found\n";
// For a caller that goes on after the archive failed (the purges stop at once).
constexpr std::string_view kArchiveFailed = "the purge archive had already failed";

// Whole seconds since the epoch; a clock set before 1970 counts as 0.
std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 to a Gregorian date, by whole 400-year eras (146,097 days each)
// counted from 0000-03-01, so that the leap day ends a year; constant time for any
// clock value.
CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719'468;  // days from 0000-03-01 to 1970-01-01
  const std::int64_t era = z / 146'097;
  const std::int64_t day_of_era = z - era * 146'097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t mp = (5 * day_of_year + 2) / 153;  // month from March = 0
  const auto day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

void print_no_archive() {
  // The one line the module writes to standard output. It goes straight to the
  // descriptor, past any buffering, so it lands in order with the interpreter's own
  // output; a closed or failing stdout is no reason to fail a call that changed nothing.
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, kNoArchive.data(), kNoArchive.size());
}

}  // namespace

std::string archive_timestamp(std::uint64_t seconds) {
  const std::uint64_t days = seconds / 86'400;
  const std::uint64_t second_of_day = seconds % 86'400;
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(days));
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%04lld%02u%02uT%02u%02u%02u",
                              static_cast<long long>(date.year), date.month, date.day,
                              static_cast<unsigned>(second_of_day / 3'600),
                              static_cast<unsigned>((second_of_day % 3'600) / 60),
                              static_cast<unsigned>(second_of_day % 60));
  return std::string(text, static_cast<std::size_t>(n));
}

void append_archived_value(std::string_view line, std::string& out) {
  const std::size_t at = out.size();
  // The value written straight from its text, members in key order; a float that the
  // rule would not give back as the value it was written for keeps its token.
  if (!json::canonicalize_keeping_drifting_floats(line, out)) {
    out.resize(at);
    out += "null";
  }
}

Result<void> ArchiveAppender::start() {
  const auto dir = storage::archive_dir(qm_dir_);
  if (auto made = fs::create_dirs(dir); !made) return std::unexpected(std::move(made.error()));
  const std::string stamp = archive_timestamp(now_seconds());
  const std::filesystem::path path = dir / storage::purge_archive_name(stamp);
  // Whether this call creates the archive decides whether a put-back may remove it; when
  // that cannot be told, nothing could be put back safely.
  auto existed = fs::exists_or_error(path);
  if (!existed) return std::unexpected(std::move(existed.error()));
  write_ = ArchiveWrite{path, 0, !*existed, {}};
  // Each record is its compact canonical text: the members in key order, "archived_at"
  // then "line".
  record_ = "{\"archived_at\":\"";
  record_ += stamp;  // digits and a T: nothing to escape
  record_ += "\",\"line\":";
  value_at_ = record_.size();
  return {};
}

OpError ArchiveAppender::withdraw(OpError err) {
  // An archive that kept some records of a purge that then failed would make a later
  // purge_reverse append lines the data file still holds. Best effort: the error that
  // stopped the archive is what the caller must see.
  failed_ = true;
  if (write_ && !kept_) {
    [[maybe_unused]] auto withdrawn = withdraw_purge_archive(*write_);
  }
  return err;
}

Result<void> ArchiveAppender::append(std::string_view value) {
  if (failed_) return std::unexpected(OpError(std::string(kArchiveFailed)));
  if (!write_) {
    if (auto started = start(); !started) {
      failed_ = true;
      return started;
    }
  }
  record_.resize(value_at_);
  record_ += value;
  record_ += "}\n";
  auto appended = fs::append_line_at(write_->path, record_);
  if (!appended) return std::unexpected(withdraw(std::move(appended.error())));
  fs::add_run(write_->runs, *appended);
  ++write_->records;
  return {};
}

Result<std::optional<ArchiveWrite>> ArchiveAppender::finish() {
  if (failed_) return std::unexpected(OpError(std::string(kArchiveFailed)));
  if (!write_) return std::nullopt;
  if (write_->records == logged_) return write_;
  const std::string count = std::to_string(write_->records - logged_);
  const std::string detail = fill("archived {} lines to {}", {count, write_->path.string()});
  if (auto logged = oplog::oplog_append(qm_dir_, "purge_archive", detail); !logged) {
    return std::unexpected(withdraw(std::move(logged.error())));
  }
  logged_ = write_->records;
  return write_;
}

Result<std::optional<ArchiveWrite>> write_purge_archive(
    const std::filesystem::path& qm_dir, const std::vector<std::string_view>& lines) {
  ArchiveAppender archive(qm_dir);
  std::string value;
  for (const std::string_view line : lines) {
    value.clear();
    append_archived_value(line, value);
    if (auto appended = archive.append(value); !appended) {
      return std::unexpected(std::move(appended.error()));
    }
  }
  return archive.finish();
}

Result<bool> withdraw_purge_archive(const ArchiveWrite& write) {
  return fs::cut_own_appends(write.path, write.runs, write.created);
}

bool archive_name_desc(std::string_view name_a, std::string_view name_b) {
  // string_view compares bytes as unsigned char, a proper prefix first.
  return name_b < name_a;
}

Result<std::uint64_t> purge_reverse(const std::filesystem::path& qm_dir,
                                    const std::filesystem::path& data_file) {
  const auto dir = storage::archive_dir(qm_dir);
  if (!fs::is_dir(dir)) {
    print_no_archive();
    return 0;
  }
  auto listing = fs::list_dir(dir);
  if (!listing) return std::unexpected(std::move(listing.error()));
  // The kind of a candidate is not tested: a directory named purge.x that sorts first
  // fails the read below, and nothing is changed.
  std::vector<fs::DirEntry> candidates;
  for (auto& entry : *listing) {
    if (entry.name.starts_with(storage::kPurgeArchivePrefix)) {
      candidates.push_back(std::move(entry));
    }
  }
  if (candidates.empty()) {
    print_no_archive();
    return 0;
  }
  // Stable, so of two names that read alike as text the first listed wins.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const fs::DirEntry& a, const fs::DirEntry& b) {
                     return archive_name_desc(a.name, b.name);
                   });
  const std::filesystem::path archive = candidates.front().path;

  // Read as jsonl_read reads it, but each restored line is made from the bytes of its
  // record's "line" member, so that the floats the archive kept as tokens stay so.
  std::string archived;
  if (auto read = fs::read_file(archive, archived); !read) {
    return std::unexpected(std::move(read.error()));
  }

  // Until every line is appended, a failure takes this call's lines back out of the data
  // file, so the archive that stays is restored by a retry; only the lines provably this
  // call's own are cut, never one another process appended in between.
  std::optional<bool> created;  // whether the first restored line created the data file
  std::vector<fs::AppendedRun> runs;
  auto fail_and_cut = [&](OpError err) -> Result<std::uint64_t> {
    if (!runs.empty()) {
      // Best effort: the failure that stopped the restore is the one to report.
      [[maybe_unused]] auto cut = fs::cut_own_appends(data_file, runs, *created);
    }
    return std::unexpected(std::move(err));
  };

  std::uint64_t count = 0;
  std::string text;
  member_scan::MemberScan scan{"line"};
  for (const std::string_view record : storage::collect_lines(archived)) {
    // A record that does not read, is no object or has no "line" is passed over.
    if (!scan.read(record) || scan.found(0) == member_scan::Found::Absent) continue;
    if (!created) {
      auto existed = fs::exists_or_error(data_file);
      if (!existed) return std::unexpected(std::move(existed.error()));
      created = !*existed;
    }
    text.clear();
    // It reads: the record did, by the same rules, with the member one level inside it.
    // Were it ever refused, the record would be passed over like one that does not read,
    // rather than leave a damaged line.
    if (!json::canonicalize_keeping_drifting_floats(scan.bytes(0), text)) continue;
    text += '\n';
    // append_line puts a line feed first when the file's last byte is not one, so the
    // first restored record never joins a last line that lacked its line feed.
    auto appended = fs::append_line_at(data_file, text);
    if (!appended) return fail_and_cut(std::move(appended.error()));
    fs::add_run(runs, *appended);
    ++count;
  }
  // Every line is in the data file now, and stays there whatever follows: a failed
  // deletion (the archive already taken by another call, say) is returned as it is.
  if (auto removed = fs::remove_file(archive); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  const std::string detail =
      fill("restored {} lines from {}", {std::to_string(count), archive.string()});
  if (auto logged = oplog::oplog_append(qm_dir, "purge_reverse", detail); !logged) {
    return std::unexpected(std::move(logged.error()));
  }
  return count;
}

}  // namespace qm::purge
