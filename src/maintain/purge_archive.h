// Purge archives: <qm_dir>/.qm/archive/purge.<timestamp>, JSON Lines files of
// {"archived_at":<timestamp>,"line":<purged line as a value>} records that a purge writes
// before it touches a data file, and purge_reverse, which appends the newest archive's
// lines back onto a data file and then deletes that archive. Archives grow by one append
// per record and are never rewritten. Everything runs on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/fs.h"

namespace qm::purge {

// The 15-character UTC stamp "YYYYMMDDTHHMMSS" of `seconds` since 1970-01-01T00:00:00Z,
// on the proleptic Gregorian calendar. Pure.
std::string archive_timestamp(std::uint64_t seconds);

// What one write_purge_archive call did, enough to take its records back out again.
struct ArchiveWrite {
  std::filesystem::path path;  // <qm_dir>/.qm/archive/purge.<timestamp>
  std::uint64_t records = 0;   // records appended, one per purged line
  bool created = false;        // the archive did not exist before this call
  // Where the records landed: other purges of the same second append to the same file,
  // and their records may fall between this call's.
  std::vector<fs::AppendedRun> runs;
};

// Appends to `out` the text an archive record holds as its "line": the purged line's
// compact canonical JSON, or null when it does not parse, except that a float the rule
// reads inexactly keeps its token as the line has it
// (json::canonicalize_keeping_drifting_floats), so the restored line reads as the purged
// one did. Pure and thread-safe, so the purges make it on the pool where they have just
// parsed the line.
void append_archived_value(std::string_view line, std::string& out);

// One purge's archive, written record by record as the purged lines become known: each
// record is appended by its own open, write and close to the archive named by the
// second of the first record (writes within one second share a file); finish() then
// logs "purge_archive" "archived {n} lines to {path}". Without records nothing is
// created or logged. On any failure (directory, append, log) the records are taken back
// out as far as they are provably this writer's own (fs::cut_own_appends), so an archive
// never holds lines of a purge that did not happen and never loses another purge's; the
// error carries the OS message, and the writer takes no more. Once the data file has
// been replaced, keep() makes the records permanent: nothing is taken back after that,
// and further records (lines appended to the data file during its replacement) go to
// the same archive, logged by a further finish().
class ArchiveAppender {
 public:
  explicit ArchiveAppender(const std::filesystem::path& qm_dir) : qm_dir_(qm_dir) {}
  // The record of one purged line, `value` as append_archived_value gave it.
  Result<void> append(std::string_view value);
  // After the last record: the write, or nullopt when there was none. Logs the records
  // appended since the previous finish().
  Result<std::optional<ArchiveWrite>> finish();
  // The data file no longer holds the archived lines: the records must stay.
  void keep() { kept_ = true; }

 private:
  Result<void> start();
  OpError withdraw(OpError err);

  std::filesystem::path qm_dir_;
  std::optional<ArchiveWrite> write_;
  std::string record_;  // the record being appended; its value follows value_at_
  std::size_t value_at_ = 0;
  std::uint64_t logged_ = 0;  // records already logged by finish()
  bool failed_ = false;
  bool kept_ = false;
};

// Appends one record per line, in the given order, through an ArchiveAppender: the
// archive of the current second, nullopt for an empty list, everything put back on a
// failure.
Result<std::optional<ArchiveWrite>> write_purge_archive(const std::filesystem::path& qm_dir,
                                                        const std::vector<std::string_view>& lines);

// Takes the records of `write` back out, as far as they are provably its own: the
// trailing records it appended with nothing of another writer after them (the archive
// removed when the write created it and nothing else is in it). For a purge that fails
// after its archive was written, while the data file still holds the lines; records it
// cannot show to be its own stay, so a later purge_reverse may restore a line twice, but
// no other purge's record is ever lost. Returns whether every record was taken back.
Result<bool> withdraw_purge_archive(const ArchiveWrite& write);

// The order purge_reverse sorts candidate archives by, given their file names as text
// (invalid sequences already replaced, as fs::list_dir names entries): true, meaning a
// goes first, when b sorts before a bytewise, a proper prefix sorting first. Sorting
// with it gives descending names, so the newest purge.<timestamp> comes first; file
// times play no part.
bool archive_name_desc(std::string_view name_a, std::string_view name_b);

// Appends every "line" member of the newest archive (greatest name among the entries
// of the archive directory beginning with "purge.") to `data_file` as compact JSON
// lines, in archive order (a line feed first when the file does not end in one), each
// made from the member's bytes as append_archived_value makes an archived line, so what
// a purge archived comes back byte for byte; then
// deletes that archive and logs "purge_reverse" "restored {n} lines from {path}".
// Returns the count. Without an archive directory or candidate it prints "No purge
// archive found" to standard output and returns 0. When an append fails, the lines this
// call appended are taken back out of the data file as far as they are provably its own
// (fs::cut_own_appends: never a line another process appended), and the archive stays,
// so a retry restores each line once or, where another writer came between, twice, but
// never loses one. When the deletion fails (another call deleted it first, say), every
// restored line stays in the data file and the error is returned.
Result<std::uint64_t> purge_reverse(const std::filesystem::path& qm_dir,
                                    const std::filesystem::path& data_file);

}  // namespace qm::purge
