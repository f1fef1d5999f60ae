// File primitives every unit uses. Each returns a Result whose error carries the
// operating system's message alone (os_error); callers that must name the path wrap it
// at the call site. Nothing here locks, caches or flushes to stable storage.
#pragma once

#include <cstdint>
#include <filesystem>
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

 private:
  int fd_ = -1;
};

// Opens for appending (O_APPEND), creating the file when missing but never a directory.
Result<File> open_append(const std::filesystem::path& path);
// Opens for writing, creating or truncating the file.
Result<File> open_truncate(const std::filesystem::path& path);
// Opens read-only, without any lock.
Result<File> open_read(const std::filesystem::path& path);

// One O_APPEND write of the whole of `bytes`, then close: the line lands after
// everything already in the file even when other processes append too.
Result<void> append_all(const std::filesystem::path& path, std::string_view bytes);

// Creates or truncates `path` and writes all of `bytes`.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

struct DirEntry {
  std::string name;             // the file name as text (invalid units become U+FFFD)
  std::filesystem::path path;   // the directory joined with the name
};

// The entries of `dir` in the order the OS lists them, without "." and "..". Fails
// when the directory cannot be opened or a read of the listing fails.
Result<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir);

// Kind tests following symbolic links; false when the metadata cannot be read.
bool is_dir(const std::filesystem::path& path);
bool is_regular(const std::filesystem::path& path);
bool exists(const std::filesystem::path& path);

// Last-write time in nanoseconds since the epoch.
Result<int64_t> mtime(const std::filesystem::path& path);
Result<uint64_t> file_size(const std::filesystem::path& path);

Result<void> remove_file(const std::filesystem::path& path);
Result<void> remove_tree(const std::filesystem::path& path);
// Creates `dir` with every missing parent; an existing directory is accepted.
Result<void> create_dirs(const std::filesystem::path& dir);
// Renames `from` onto `to`, replacing it.
Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qm::fs
