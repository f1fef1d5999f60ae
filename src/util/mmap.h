// A read-only memory map of a whole file. The descriptor is closed as soon as the map
// exists; the map lives until the MappedFile is destroyed. Views handed out die with it.
// A MappedFile is immutable once made, so several threads may read one at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "util/error.h"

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

// Absent (nullopt) when the path's metadata cannot be read (a missing file above all)
// or the file is empty; an OpError with the OS message when the file cannot be opened,
// measured or mapped (a directory fails here); "<path> is not a regular file" for a
// FIFO or a device, which is never opened.
Result<std::optional<MappedFile>> open_mmap(const std::filesystem::path& path);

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
  std::size_t size() const { return size_; }
  Result<void> flush();

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Maps an open read-write descriptor whole. Fails with the OS message.
Result<WritableMap> map_writable(int fd, std::size_t size);

}  // namespace qm
