// File primitives every unit uses. Each returns a Result whose error carries the
// operating system's message alone (os_error); callers that must name the path wrap it
// at the call site. Nothing here locks, caches or flushes to stable storage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qm::fs {

// An open file descriptor, closed by the destructor. Move-only.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // Writes all of `bytes`, repeating only as far as the system accepts part of them.
  Result<void> write_all(std::string_view bytes) const;
  // Writes all of `bytes` at `offset` without moving the file position, repeating after
  // a signal or a part accepted; a write that makes no progress fails with EIO.
  Result<void> pwrite_all(std::string_view bytes, std::uint64_t offset) const;
  // Reads at `offset` until `size` bytes are in `out` or the file ends, repeating after
  // a signal or a part read; returns how many bytes were read. Safe on one file from
  // several threads at once.
  Result<std::size_t> pread_full(char* out, std::size_t size, std::uint64_t offset) const;
  // The file's size in bytes now (fstat), 0 for what has none (a FIFO); the OS error when
  // the descriptor cannot be looked at.
  Result<std::uint64_t> size() const;
  // Closes now and reports the system's verdict (a delayed write error shows here).
  Result<void> close();

 private:
  int fd_ = -1;
};

// Opens for appending (O_APPEND), creating the file when missing but never a directory.
// Never blocks: a FIFO or any other file that is not a regular file is refused with
// "<path> is not a regular file".
Result<File> open_append(const std::filesystem::path& path);
// Opens for writing, creating or truncating the file. Never blocks: what exists and is
// neither a regular file nor a directory (a FIFO, a device) is refused, untouched, with
// "<path> is not a regular file"; a directory fails with the system's message.
Result<File> open_truncate(const std::filesystem::path& path);
// Opens read-only, without any lock.
Result<File> open_read(const std::filesystem::path& path);
// Opens a file that must exist, with `access` (O_WRONLY or O_RDWR): neither created nor
// truncated, so only the bytes the caller writes change. Never blocks on a FIFO.
Result<File> open_existing(const std::filesystem::path& path, int access);

// Where one append landed: the file it went to and the bytes it wrote there, [start,
// end). Other processes' appends may fall between two appends of one call, so a call
// that may have to take its appends back keeps where each of them landed.
struct AppendedRun {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Appends `line` (one or more whole lines, each ended by a line feed) to a file opened by
// open_append, in one O_APPEND write, so it lands after everything already in the file
// even when other processes append too. When the file is not empty and its last byte is
// not a line feed, the same write puts one first, so the new line is never glued onto an
// unterminated last line. When the write fails part-way, what it wrote is cut again as
// cut_own_appends cuts (never another process's bytes), then the error is returned.
// Returns where the bytes landed, the separator included.
Result<AppendedRun> append_line_at(const File& file, std::string_view line);
Result<void> append_line(const File& file, std::string_view line);
// The same on `file`, opened by open_append from `path`; when the file turns out to have
// been replaced and given up meanwhile (follow_appends), the line goes on to the file
// now at `path`, so that it is never lost with the old one.
Result<AppendedRun> append_line_at(const std::filesystem::path& path, const File& file,
                                   std::string_view line);
// open_append, append_line, close.
Result<AppendedRun> append_line_at(const std::filesystem::path& path, std::string_view line);
Result<void> append_line(const std::filesystem::path& path, std::string_view line);

// Adds `run` to `runs`, the appends of one call in the order made, joining it to the last
// when it continues it on the same file; so a call whose appends met no other writer
// keeps one run however many it made.
void add_run(std::vector<AppendedRun>& runs, const AppendedRun& run);

// Takes a call's own appends (`runs`, in the order made) back out of `path`, as far as it
// can show the bytes to be its own: immediately before cutting it checks, on an open
// descriptor, that the path still names the file of the last run and that the file ends
// where that run ends; it then cuts back through the runs that adjoin one another on
// that file, and stops at the first gap, where another writer's bytes lie. When the cut
// reaches the file's first byte and `remove_when_whole` holds (the call created the
// file), the file is removed instead of left empty. Whatever cannot be shown to be the
// call's own stays. Returns whether every run was taken back; an error only when the
// file could not be opened, looked at or cut for another reason than its absence.
Result<bool> cut_own_appends(const std::filesystem::path& path, std::span<const AppendedRun> runs,
                             bool remove_when_whole);

// Creates or truncates `path` (open_truncate) and writes all of `bytes`.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// Opens a file to be read whole, by the rules every whole-file reader shares: nullopt
// when the path's metadata cannot be read (a missing file above all); the OS error when
// it cannot be opened; "Is a directory" for a directory; "<path> is not a regular file"
// for anything else that is not a regular file (a FIFO, /dev/zero), which is never
// opened, so nothing blocks or reads without end.
Result<std::optional<File>> open_whole_read(const std::filesystem::path& path);

// Reads the whole of a regular file into `out` (replacing its contents) with plain
// read() calls, so a file truncated meanwhile by another process yields fewer bytes
// instead of a fault. False when the path's metadata cannot be read (a missing file above
// all); an error when it cannot be opened or read, as open_whole_read gives them.
Result<bool> read_file(const std::filesystem::path& path, std::string& out);

// Reads `path` from byte `offset` to its end into `out` (replacing its contents), as
// read_file reads a whole file. Returns the file's length as read: `offset` plus the
// bytes read, or the file's size, with `out` empty, when it is shorter than `offset`;
// nullopt when the path's metadata cannot be read.
Result<std::optional<std::uint64_t>> read_file_from(const std::filesystem::path& path,
                                                    std::uint64_t offset, std::string& out);

// Reads `path` whole as read_file does and keeps it open: the open file (nullopt when
// the path's metadata cannot be read) for a caller that replaces the file and must then
// look at what others appended to it meanwhile (follow_appends); the bytes read are
// `out`, its length the offset to follow from. A file that does not end in a line feed
// is read on to its settled_size, so that a line another process is writing is read
// whole.
Result<std::optional<File>> read_file_kept(const std::filesystem::path& path, std::string& out);

// The length of the open file `file` read to `size` once a write still in progress at its
// end has finished: a reader that meets a file whose last byte is not a line feed may
// have met another process's append half copied (a line crossing a page is copied page by
// page), so it waits, a little at a time, while the file keeps growing, until it ends in
// a line feed or has stood still for a millisecond (a last line without its line feed).
std::uint64_t settled_size(const File& file, std::uint64_t size);

// A file that a call has just replaced, still open, and how far the call had read it.
// Other processes append to it until they notice the replacement (an append opens the
// file by name, so only an append that opened it before the rename still lands there).
struct ReplacedFile {
  File file;
  std::uint64_t read_to = 0;
  // Takes the bytes appended past what was read, in whole lines (each ended by a line
  // feed, runs of them as they arrive); a last line that never got its line feed comes
  // at the end, with one added. An error stops the following and is returned.
  std::function<Result<void>(std::string_view)> take;
};

// Hands each replaced file's late appends to its `take` until none of the files has grown
// for a moment, so that a line another process appended between the read and the rename
// is carried into the new file instead of lost; then appends a mark to each old file
// that has no name left, after which a module append that lands there goes on to the
// new file (append_line_at). The moment is kFollowMarkedQuietMillis when every file can
// be marked, else kFollowQuietMillis. An append by another program that opened the old
// file before the rename but writes only after that moment still lands in the old file:
// that is the window left.
inline constexpr int kFollowQuietMillis = 10;
inline constexpr int kFollowMarkedQuietMillis = 2;
Result<void> follow_appends(std::span<ReplacedFile> files);
// follow_appends of `files`, then `result`: a call that failed after it had replaced some
// files still carries their late lines over, and its own failure is the one returned.
template <class T>
Result<T> after_following(std::vector<ReplacedFile>& files, Result<T> result) {
  Result<void> followed = follow_appends(files);
  if (result && !followed) return std::unexpected(std::move(followed.error()));
  return result;
}

// A ReplacedFile whose late lines go to the end of `target` as they stand, in one append
// per look (the line feed an appender put before its line, when the old file did not end
// in one, is dropped: the new file does).
ReplacedFile carry_into(File old, std::uint64_t read_to, std::filesystem::path target);

// Collects writes in a buffer of `capacity` bytes and passes them to the file in whole
// buffers; flush() writes what is left. Not thread-safe; the File must outlive it.
class BufferedWriter {
 public:
  explicit BufferedWriter(const File& file, std::size_t capacity = 8192);
  Result<void> write(std::string_view bytes);
  Result<void> flush();

 private:
  const File& file_;
  std::string buffer_;
  std::size_t capacity_;
};

// Fills the temporary file of a replacement; an error stops the replacement.
using ReplaceWriter = std::function<Result<void>(BufferedWriter&)>;

// The owner, group and permission bits (with the set-ID and sticky bits) of a file.
struct FileAttributes {
  unsigned owner = 0;
  unsigned group = 0;
  unsigned mode = 0;
};
// The attributes of `path`, links followed; the OS error when its metadata cannot be read.
Result<FileAttributes> attributes_of(const std::filesystem::path& path);

// The file a path names: for a symbolic link (however many links deep) the absolute,
// resolved path of the file it leads to, else the path as given. The OS error when a link
// cannot be resolved.
Result<std::filesystem::path> link_target(const std::filesystem::path& path);

// Replaces `target` whole, safely: creates a temporary file of this call's own in the
// directory of `temp`, named `temp` followed by "." + pid + "." + a number, lets `write`
// fill it through an 8192-byte buffer, flushes and closes it, then renames it onto
// `target`. The temporary is made exclusively: whatever already holds a candidate name
// (another call's live temporary, one a killed call left, a directory, a link) is neither
// opened, followed nor removed, and the next name is tried. The new file keeps what the
// regular file at `target` (links followed) had: its permission bits, and its owner and
// group as far as the process may set them (a set-user-ID or set-group-ID bit only
// together with the owner or group it belongs with); the temporary is readable by its
// owner alone until then. Without such a file the new one gets 0666 less the umask. On
// any failure the temporary is removed and `target` is left as it was; the error is the
// OS's reason alone (ENOENT when the directory of `temp` is missing).
Result<void> replace_file_with(const std::filesystem::path& target, const ReplaceWriter& write,
                               const std::filesystem::path& temp);
// The same, the new file given `keep` in place of what `target` has.
Result<void> replace_file_with(const std::filesystem::path& target, const ReplaceWriter& write,
                               const std::filesystem::path& temp, const FileAttributes& keep);
// replace_file_with writing `bytes`.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                          const std::filesystem::path& temp);

struct DirEntry {
  std::string name;            // the file name as text (invalid units become U+FFFD)
  std::filesystem::path path;  // the directory joined with the name
  // What the listing says the entry is, when it says: a regular file, a symbolic link,
  // something else, or not known (as some file systems answer).
  enum class Kind : unsigned char { kUnknown, kRegular, kLink, kOther };
  Kind kind = Kind::kUnknown;
};

// Whether the entry is a regular file, or a link to one: from the listing where it
// tells, else from the file itself.
bool is_regular(const DirEntry& entry);

// The entries of `dir` in the order the OS lists them, without "." and "..". Fails
// when the directory cannot be opened or a read of the listing fails.
Result<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir);

// Kind tests following symbolic links; false when the metadata cannot be read.
bool is_dir(const std::filesystem::path& path);
bool is_regular(const std::filesystem::path& path);
bool exists(const std::filesystem::path& path);
// Whether `path` exists, links followed, for a caller that must tell a missing file
// (ENOENT) from one whose metadata cannot be read: the OS error for any other failure.
Result<bool> exists_or_error(const std::filesystem::path& path);

// Last-write time in nanoseconds since the epoch.
Result<int64_t> mtime(const std::filesystem::path& path);
Result<uint64_t> file_size(const std::filesystem::path& path);

Result<void> remove_file(const std::filesystem::path& path);
Result<void> remove_tree(const std::filesystem::path& path);
// Creates `dir` with every missing parent; an existing directory is accepted.
Result<void> create_dirs(const std::filesystem::path& dir);
// Creates `dir`, whose parent must exist; an existing directory is accepted.
Result<void> create_dir(const std::filesystem::path& dir);
// Removes `dir` when it is empty; the OS error otherwise (ENOTEMPTY when it is not).
Result<void> remove_empty_dir(const std::filesystem::path& dir);
// Renames `from` onto `to`, replacing it.
Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qm::fs
