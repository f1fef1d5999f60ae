// Memory maps of whole files: MappedFile, read-only, and WritableMap, for an in-place
// update. A map holds no descriptor (the one it was made from may close at once) and
// lives until its object is destroyed; views handed out die with it. A MappedFile is
// immutable once made, so several threads may read one at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// The open of open_mmap_random as the caller presents it: given the result of
// fs::open_read and the path, it returns that result, an error wrapped to name the path.
using PresentOpen =
    std::function<Result<fs::File>(Result<fs::File>, const std::filesystem::path&)>;
// The error of open_mmap_random for a file of `size` bytes, too short to hold what the
// reader looks for.
using TooSmall = std::function<OpError(std::uint64_t size)>;

// Opens and maps a whole file for a reader that looks up at random positions, so the map
// gets no advice; the descriptor closes before it returns. Absent (nullopt) when the
// path's metadata cannot be read (a missing file above all); a file removed between that
// look and the open fails in the open. The file is opened by fs::open_read, so nothing is
// refused for its kind (a FIFO opens without blocking and measures 0 bytes), and the
// open's error is the one `present_open` gives. A file shorter than `min_size` bytes
// (more than 0) is never mapped, so an empty file or a FIFO is `too_small(size)` too; an
// OpError with the OS message when the open file cannot be measured or mapped (a
// directory at least `min_size` long fails here).
Result<std::optional<MappedFile>> open_mmap_random(const std::filesystem::path& path,
                                                   std::size_t min_size,
                                                   const PresentOpen& present_open,
                                                   const TooSmall& too_small);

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
