#include "util/mmap.h"

#include <sys/mman.h>

#include <cassert>
#include <cerrno>
#include <utility>

#include "util/fs.h"

namespace qm {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(const_cast<void*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<void*>(data_), size_);
}

Result<std::optional<MappedFile>> open_mmap(const std::filesystem::path& path, fs::File* keep) {
  // The rules of every whole-file reader: unreadable metadata is absent, a directory
  // and anything else that is not a regular file are refused.
  auto opened = fs::open_whole_read(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::optional<MappedFile>();
  const fs::File& file = **opened;
  Result<std::uint64_t> size = file.size();
  if (!size) return std::unexpected(std::move(size.error()));
  if (*size == 0) return std::optional<MappedFile>();

  Result<MappedFile> map = map_read_only(file.fd(), static_cast<std::size_t>(*size));
  if (!map) return std::unexpected(std::move(map.error()));
  // Readers of these maps go through them in ascending order (in several blocks at once,
  // or more than once), so the kernel may read far ahead and free pages soon after they
  // were read. The advice changes what stays resident, never what is read, so its failure
  // is dropped.
  (void)::madvise(const_cast<char*>(map->text().data()), map->size(), MADV_SEQUENTIAL);
  // Unless kept, the descriptor closes when `opened` goes out of scope; the map stays
  // valid.
  if (keep != nullptr) *keep = std::move(**opened);
  return std::optional<MappedFile>(std::move(*map));
}

Result<std::optional<MappedFile>> open_mmap_random(const std::filesystem::path& path,
                                                   std::size_t min_size,
                                                   const PresentOpen& present_open,
                                                   const TooSmall& too_small) {
  assert(min_size > 0);
  // Unreadable metadata reads like a missing file, whatever the reason.
  if (!fs::exists(path)) return std::optional<MappedFile>();
  Result<fs::File> file = present_open(fs::open_read(path), path);
  if (!file) return std::unexpected(std::move(file.error()));
  Result<std::uint64_t> size = file->size();
  if (!size) return std::unexpected(std::move(size.error()));
  // Checked before the map, which a file of 0 bytes cannot have.
  if (*size < min_size) return std::unexpected(too_small(*size));
  // The descriptor closes when `file` goes out of scope; the map stays valid.
  Result<MappedFile> map = map_read_only(file->fd(), static_cast<std::size_t>(*size));
  if (!map) return std::unexpected(std::move(map.error()));
  return std::optional<MappedFile>(std::move(*map));
}

Result<MappedFile> map_read_only(int fd, std::size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return std::unexpected(os_error(errno));
  return MappedFile(data, size);
}

WritableMap::WritableMap(WritableMap&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

WritableMap& WritableMap::operator=(WritableMap&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

WritableMap::~WritableMap() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

Result<void> WritableMap::flush() {
  if (data_ == nullptr) return {};
  if (::msync(data_, size_, MS_SYNC) != 0) return std::unexpected(os_error(errno));
  return {};
}

Result<WritableMap> map_writable(int fd, std::size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return std::unexpected(os_error(errno));
  return WritableMap(data, size);
}

}  // namespace qm
