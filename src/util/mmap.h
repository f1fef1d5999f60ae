// Memory maps of whole files: MappedFile, read-only, and WritableMap, for an in-place
// update. A map holds no descriptor (the one it was made from may close at once) and
// lives until its object is destroyed; views handed out die with it. A MappedFile is
// immutable once made, so several threads may read one at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "util/error.h"
#include "util/fs.h"

namespace qm {

class MappedFile {
 public:
  MappedFile(const void* data, std::size_t size) : data_(data), size_(size) {}
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view text() const { return {static_cast<const char*>(data_), size_}; }
  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(data_), size_}; }
  std::size_t size() const { return size_; }

 private:
  const void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Opens and maps a whole file for a reader that walks it in ascending order, and tells
// the kernel so (sequential advice). Absent (nullopt) when the path's metadata cannot be
// read (a missing file above all) or the file is empty; an OpError with the OS message
// when the file cannot be opened, measured or mapped (a directory fails here); "<path> is
// not a regular file" for a FIFO or a device, which is never opened.
// With `keep`, the descriptor the map was made from is moved there instead of closed,
// for a caller that replaces the file and then follows what others append to it.
Result<std::optional<MappedFile>> open_mmap(const std::filesystem::path& path,
                                            fs::File* keep = nullptr);

// Maps `size` bytes (more than 0) of the open readable descriptor `fd` from its start,
// read-only and without advice, for a reader that looks up at random positions and
// opened and measured the file itself. Fails with the OS message.
Result<MappedFile> map_read_only(int fd, std::size_t size);

// A writable shared map of a whole existing file, for in-place updates. flush() writes
// the changes back (msync); the destructor unmaps.
class WritableMap {
 public:
  WritableMap(void* data, std::size_t size) : data_(data), size_(size) {}
  WritableMap(WritableMap&& other) noexcept;
  WritableMap& operator=(WritableMap&& other) noexcept;
  WritableMap(const WritableMap&) = delete;
  WritableMap& operator=(const WritableMap&) = delete;
  ~WritableMap();

  std::span<std::byte> bytes() { return {static_cast<std::byte*>(data_), size_}; }
  Result<void> flush();

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Maps an open read-write descriptor whole. Fails with the OS message.
Result<WritableMap> map_writable(int fd, std::size_t size);

}  // namespace qm
