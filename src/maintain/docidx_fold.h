// Folding the host's "docidx." files into the document-index layer. The host appends
// document-index records to these files in .qm; clean copies every record that has a
// line_hash into the shard it names and then deletes the file. A file is deleted only
// once every byte it holds has been read, so records the host appends while clean runs
// are folded too instead of being lost with the file. Calling thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "json/member_scan.h"
#include "util/error.h"
#include "util/line_batches.h"

namespace qm::docidx_fold {

// True when a name of .qm is taken as a docidx. file by its name: at least 7 bytes,
// beginning "docidx.", and not exactly two hex digits after the prefix (docidx.3F is
// left alone; docidx., docidx.7, docidx.zz and docidx.a1.json are taken).
bool is_docidx_name(std::string_view name);

// One docidx. file and how far it has been folded.
struct DocidxFile {
  std::filesystem::path path;
  // The size the file had when it was last read.
  std::uint64_t read_end = 0;
  // Where folding goes on when the file grew: the start of the first line not folded.
  // A last line without LF that did not parse may be a record still being written, so
  // it is read again, whole, once the file has grown.
  std::uint64_t resume = 0;
  // Set when the file was found shorter than it had been read: someone rewrote it.
  bool shrank = false;
};

class DocidxFolder {
 public:
  // Records go to the shards of <qm_dir>/.qm/document-index, which must exist.
  explicit DocidxFolder(const std::filesystem::path& qm_dir);

  // Reads `file` from its resume point to its current end and appends each new record
  // whose line_hash is a non-empty text naming a shard, whole and canonical, to that
  // shard; other records are passed over. A read or append failure is returned (what
  // was appended before it stays).
  Result<void> fold_new(DocidxFile& file);

  // Folds what `file` gained since it was last read, until it stops growing, then
  // deletes it. True when deleted; false when it has vanished, or shrank (its new
  // content was never read, so it is kept for the next clean). A fold or delete failure
  // is returned.
  Result<bool> settle_and_delete(DocidxFile& file);

  // Records appended so far.
  std::uint64_t merged() const { return merged_; }

 private:
  Result<std::size_t> fold_text(std::string_view text);
  Result<void> fold_line(std::string_view line, bool* parsed);

  std::string text_;  // what fold_new read of the file being folded
  member_scan::MemberScan scan_{"line_hash"};
  LineBatches batches_;
  std::string canonical_;
  std::uint64_t merged_ = 0;
};

}  // namespace qm::docidx_fold
