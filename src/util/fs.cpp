#include "util/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "util/utf8.h"

namespace qm::fs {

namespace {

// Files are created with the usual 0666 less the process umask, like any other tool.
constexpr mode_t kFileMode = 0666;
constexpr mode_t kDirMode = 0777;

Result<File> open_with(const std::filesystem::path& path, int flags, mode_t mode = kFileMode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error(errno));
  return File(fd);
}

bool stat_of(const std::filesystem::path& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0;
}

// The refusal of a FIFO, a device or a socket where a file is read or written whole:
// such a file could block the call or never end.
std::unexpected<OpError> not_regular(const std::filesystem::path& path) {
  return fail(path.string() + " is not a regular file");
}

// True for what exists and is neither a regular file nor a directory (directories are
// left to fail with the system's own message).
bool is_special(const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); }

// File names are bytes, but callers compare them as text.
std::string name_as_text(std::string_view bytes) {
  return utf8::replace_invalid(bytes.data(), bytes.data() + bytes.size());
}

Result<void> from_error_code(const std::error_code& ec) {
  if (ec) return std::unexpected(os_error(ec.value()));
  return {};
}

// mkdir that accepts an existing directory.
int make_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), kDirMode) == 0) return 0;
  const int err = errno;
  if (err == EEXIST && is_dir(dir)) return 0;
  return err;
}

}  // namespace

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  // A close failure cannot be reported from a destructor; nothing here flushes, so
  // there is nothing a caller could do about it either.
  if (fd_ >= 0) ::close(fd_);
}

Result<std::uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(os_error(errno));
  return static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
}

Result<void> File::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(os_error(errno));
  return {};
}

Result<void> File::write_all(std::string_view bytes) const {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> File::pwrite_all(std::string_view bytes, std::uint64_t offset) const {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::pwrite(fd_, p, left, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) return std::unexpected(os_error(EIO));
    p += n;
    left -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::size_t> File::pread_full(char* out, std::size_t size, std::uint64_t offset) const {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd_, out + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// The result of an open for writing, refused unless it is a regular file: a failed open
// of a FIFO or a device reports that rather than the system's reason, and a file that
// opened is looked at again, since another process may have put a FIFO there meanwhile.
namespace {
Result<File> regular_only(Result<File> file, const std::filesystem::path& path) {
  struct stat st;
  if (!file) {
    if (stat_of(path, st) && is_special(st)) return not_regular(path);
    return file;
  }
  if (::fstat(file->fd(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return not_regular(path);
  return file;
}
}  // namespace

Result<File> open_append(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO's open from waiting for a reader (it fails with ENXIO then);
  // a FIFO that has a reader, or a device, opens and is then refused.
  // Read access lets append_line look at the last byte; a file that may only be written
  // is still appended to, without that look.
  auto file = open_with(path, O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK);
  if (!file && errno == EACCES) file = open_with(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK);
  return regular_only(std::move(file), path);
}

Result<File> open_truncate(const std::filesystem::path& path) {
  // Looked at before the open, since opening a device can itself act on it; O_NONBLOCK
  // keeps a FIFO put there meanwhile from waiting for a reader (the open then fails, or
  // the check after it refuses it).
  struct stat st;
  if (stat_of(path, st) && is_special(st)) return not_regular(path);
  return regular_only(open_with(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK), path);
}

Result<File> open_existing(const std::filesystem::path& path, int access) {
  return open_with(path, access | O_NONBLOCK);
}

Result<File> open_read(const std::filesystem::path& path) {
  // O_NONBLOCK only matters for a FIFO, whose open would otherwise wait for a writer.
  return open_with(path, O_RDONLY | O_NONBLOCK);
}

namespace {

bool same_file(const AppendedRun& a, const AppendedRun& b) {
  return a.device == b.device && a.inode == b.inode;
}

bool is_file_of(const struct stat& st, const AppendedRun& run) {
  return static_cast<std::uint64_t>(st.st_dev) == run.device &&
         static_cast<std::uint64_t>(st.st_ino) == run.inode;
}

// Where the descriptor's last write ended: O_APPEND puts the file offset at the end of
// the bytes just written, wherever other writers' bytes put their start.
Result<std::uint64_t> write_end(int fd) {
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return std::unexpected(os_error(errno));
  return static_cast<std::uint64_t>(at);
}

// The cut shared by every put-back: `fd` is open on the file the runs were written to.
// Cuts back from the last run through those adjoining it, provided the file still ends
// where the last run ends; returns how far it reached (runs.size() when nothing was cut,
// 0 when every run was), or nullopt when the file's end shows another writer after it.
Result<std::optional<std::size_t>> cut_adjoining(int fd, std::span<const AppendedRun> runs,
                                                 std::uint64_t& cut_to) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  const AppendedRun& last = runs.back();
  if (!S_ISREG(st.st_mode) || !is_file_of(st, last) ||
      static_cast<std::uint64_t>(st.st_size) != last.end) {
    return std::optional<std::size_t>();
  }
  std::size_t first = runs.size() - 1;
  cut_to = last.start;
  while (first > 0 && same_file(runs[first - 1], last) && runs[first - 1].end == cut_to) {
    --first;
    cut_to = runs[first].start;
  }
  return std::optional<std::size_t>(first);
}

}  // namespace

void add_run(std::vector<AppendedRun>& runs, const AppendedRun& run) {
  if (run.end == run.start) return;
  if (!runs.empty() && same_file(runs.back(), run) && runs.back().end == run.start) {
    runs.back().end = run.end;
    return;
  }
  runs.push_back(run);
}

Result<AppendedRun> append_line_at(const File& file, std::string_view line) {
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(os_error(errno));
  const off_t before = st.st_size;
  bool needs_separator = false;
  if (before > 0) {
    char last = '\n';
    ssize_t n;
    do {
      n = ::pread(file.fd(), &last, 1, before - 1);
    } while (n < 0 && errno == EINTR);
    // A descriptor opened write-only cannot be read back (EBADF): then nothing is known
    // about the last byte, and the line goes on as it is.
    needs_separator = n == 1 && last != '\n';
  }
  std::string joined;
  std::string_view bytes = line;
  if (needs_separator) {
    joined.reserve(line.size() + 1);
    joined += '\n';
    joined += line;
    bytes = joined;
  }

  AppendedRun run{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(before), static_cast<std::uint64_t>(before)};
  bool wrote = false;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(file.fd(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      // Take a partial line back out, so it cannot swallow the next record; but only
      // as far as the bytes are this write's own.
      if (wrote) {
        std::uint64_t cut_to = 0;
        auto reach = cut_adjoining(file.fd(), std::span<const AppendedRun>(&run, 1), cut_to);
        if (reach && *reach) (void)::ftruncate(file.fd(), static_cast<off_t>(cut_to));
      }
      return std::unexpected(os_error(err));
    }
    auto end = write_end(file.fd());
    if (!end) return std::unexpected(std::move(end.error()));
    const auto written = static_cast<std::uint64_t>(n);
    // A line written in several parts may have met another writer between them; only
    // the part that ends the line is then known to be this write's own.
    if (!wrote || *end - written != run.end) run.start = *end - written;
    run.end = *end;
    wrote = true;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return run;
}

Result<void> append_line(const File& file, std::string_view line) {
  auto run = append_line_at(file, line);
  if (!run) return std::unexpected(std::move(run.error()));
  return {};
}

namespace {

// The line a call that replaced a file appends to the old file once it stops following
// it (follow_appends): what lies before it was carried into the new file, what comes
// after it was not. NUL bytes never stand in a JSON text, so no record reads like it.
constexpr char kReplacedMarkText[] = "\0\0qm: replaced, appends past here are lost\0\0\n";
constexpr std::string_view kReplacedMark{kReplacedMarkText, sizeof kReplacedMarkText - 1};
static_assert(kReplacedMark.back() == '\n');

// Whether the bytes of `file` before `end` hold the mark: the file was given up by the
// call that replaced it before a line written at `end` reached it.
Result<bool> marked_before(const File& file, std::uint64_t end) {
  constexpr std::size_t kChunk = std::size_t{1} << 16;
  const std::size_t overlap = kReplacedMark.size() - 1;
  std::string chunk(kChunk + overlap, '\0');
  while (end >= kReplacedMark.size()) {
    const std::uint64_t from = end > kChunk + overlap ? end - kChunk - overlap : 0;
    Result<std::size_t> got =
        file.pread_full(chunk.data(), static_cast<std::size_t>(end - from), from);
    if (!got) return std::unexpected(std::move(got.error()));
    if (std::string_view(chunk.data(), *got).find(kReplacedMark) != std::string_view::npos) {
      return true;
    }
    if (from == 0) break;
    end = from + overlap;
  }
  return false;
}

// Whether the line written at `start` to `file` reached a file whose replacing call had
// already given it up: the file has no name left and holds the mark before the line.
bool given_up(const File& file, std::uint64_t start) {
  struct stat st;
  if (::fstat(file.fd(), &st) != 0 || st.st_nlink != 0) return false;
  auto marked = marked_before(file, start);
  return marked && *marked;
}

}  // namespace

Result<AppendedRun> append_line_at(const std::filesystem::path& path, const File& file,
                                   std::string_view line) {
  // Another call may have replaced the file between the open and the write: the line
  // then went to the old file, and only a call still following that file carries it
  // over. Once the old file holds the replacing call's mark before the line, nobody will,
  // and the line goes to the file now at the path. An old file that keeps another name
  // (a hard link) is never marked, and keeps its lines.
  auto run = append_line_at(file, line);
  File reopened;
  for (int attempt = 0; run && attempt < 8; ++attempt) {
    if (!given_up(reopened.is_open() ? reopened : file, run->start)) break;
    auto opened = open_append(path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    reopened = std::move(*opened);
    run = append_line_at(reopened, line);
  }
  return run;
}

Result<AppendedRun> append_line_at(const std::filesystem::path& path, std::string_view line) {
  auto file = open_append(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return append_line_at(path, *file, line);
}

Result<void> append_line(const std::filesystem::path& path, std::string_view line) {
  auto run = append_line_at(path, line);
  if (!run) return std::unexpected(std::move(run.error()));
  return {};
}

Result<bool> cut_own_appends(const std::filesystem::path& path, std::span<const AppendedRun> runs,
                             bool remove_when_whole) {
  if (runs.empty()) return true;
  auto file = open_with(path, O_RDWR | O_NONBLOCK);
  if (!file) {
    if (errno == ENOENT) return false;
    return std::unexpected(std::move(file.error()));
  }
  std::uint64_t cut_to = 0;
  auto reach = cut_adjoining(file->fd(), runs, cut_to);
  if (!reach) return std::unexpected(std::move(reach.error()));
  if (!*reach) return false;
  const bool all = **reach == 0;
  if (all && cut_to == 0 && remove_when_whole) {
    // Removed only while the name still leads to this very file: another call may have
    // put a file of its own there since.
    struct stat named;
    if (stat_of(path, named) && is_file_of(named, runs.back())) {
      if (::unlink(path.c_str()) != 0) return std::unexpected(os_error(errno));
      return true;
    }
  }
  if (::ftruncate(file->fd(), static_cast<off_t>(cut_to)) != 0) {
    return std::unexpected(os_error(errno));
  }
  return all;
}

Result<std::optional<File>> open_whole_read(const std::filesystem::path& path) {
  struct stat st;
  // Unreadable metadata reads like a missing file, whatever the reason, as for a map.
  if (!stat_of(path, st)) return std::optional<File>();
  if (is_special(st)) return not_regular(path);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<File>();
    return std::unexpected(os_error(errno));
  }
  File file(fd);
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return not_regular(path);
  return std::optional<File>(std::move(file));
}

namespace {

// Reads the open regular file `fd` from `offset` to its end into `out`, as read_file_from
// does; returns the length read to.
Result<std::uint64_t> read_open_from(int fd, std::uint64_t offset, std::string& out) {
  out.clear();
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < offset) return size;
  // The size is a hint only: the file may shrink or grow while it is read, and the
  // bytes read are what counts.
  std::size_t capacity = size > offset ? static_cast<std::size_t>(size - offset) + 1 : 4096;
  // The bytes are left unfilled (read() fills them): zeroing a whole file's worth first
  // would cost a pass over every byte of every file a scan reads.
  const auto grow = [&out](std::size_t n) {
    out.resize_and_overwrite(n, [](char*, std::size_t m) { return m; });
  };
  grow(capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) grow(out.size() * 2);
    const ssize_t n =
        ::pread(fd, out.data() + used, out.size() - used, static_cast<off_t>(offset + used));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out.clear();
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return offset + used;
}

}  // namespace

Result<std::optional<std::uint64_t>> read_file_from(const std::filesystem::path& path,
                                                    std::uint64_t offset, std::string& out) {
  out.clear();
  Result<std::optional<File>> opened = open_whole_read(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::optional<std::uint64_t>();
  Result<std::uint64_t> read = read_open_from((*opened)->fd(), offset, out);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<std::uint64_t>(*read);
}

std::uint64_t settled_size(const File& file, std::uint64_t size) {
  constexpr auto kStep = std::chrono::microseconds(100);
  constexpr int kStill = 10;
  for (int still = 0; size > 0 && still < kStill;) {
    char last = '\n';
    Result<std::size_t> got = file.pread_full(&last, 1, size - 1);
    if (!got || *got != 1 || last == '\n') break;
    std::this_thread::sleep_for(kStep);
    Result<std::uint64_t> now = file.size();
    if (!now) break;
    if (*now > size) {
      size = *now;
      still = 0;
    } else {
      ++still;
    }
  }
  return size;
}

Result<std::optional<File>> read_file_kept(const std::filesystem::path& path, std::string& out) {
  out.clear();
  Result<std::optional<File>> opened = open_whole_read(path);
  if (!opened || !*opened) return opened;
  const File& file = **opened;
  if (Result<std::uint64_t> read = read_open_from(file.fd(), 0, out); !read) {
    return std::unexpected(std::move(read.error()));
  }
  // The rewrite must not take half of another process's line for a whole one: the rest
  // of a line still being written is read now, and whatever follows it is followed later.
  const std::uint64_t read_to = out.size();
  const std::uint64_t settled = settled_size(file, read_to);
  if (settled > read_to) {
    out.resize(static_cast<std::size_t>(settled));
    Result<std::size_t> got = file.pread_full(out.data() + read_to, settled - read_to, read_to);
    if (!got) return std::unexpected(std::move(got.error()));
    out.resize(static_cast<std::size_t>(read_to + *got));
  }
  return opened;
}

namespace {

// `bytes` less the marks of other calls that replaced the same file and have given it up.
std::string without_marks(std::string_view bytes) {
  std::string out;
  for (;;) {
    const std::size_t at = bytes.find(kReplacedMark);
    out += bytes.substr(0, at);
    if (at == std::string_view::npos) return out;
    bytes.remove_prefix(at + kReplacedMark.size());
  }
}

// A descriptor of its own for appending the mark to the old file `fd`; nullopt when the
// file still has a name (another link to it is a file someone uses, whose bytes must not
// change) or cannot be written, so that only the moment of quiet stands between it and a
// late append.
std::optional<File> mark_writer(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_nlink != 0) return std::nullopt;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  auto writer = open_with(self, O_WRONLY | O_APPEND | O_NONBLOCK);
  if (!writer) return std::nullopt;
  return std::move(*writer);
}

// Appends the mark through `writer` (mark_writer) and returns where the mark begins;
// nullopt without a writer.
std::optional<std::uint64_t> give_up(const std::optional<File>& writer) {
  if (!writer) return std::nullopt;
  auto run = append_line_at(*writer, kReplacedMark);
  if (!run) return std::nullopt;
  return run->end - kReplacedMark.size();
}

}  // namespace

Result<void> follow_appends(std::span<ReplacedFile> files) {
  if (files.empty()) return {};
  // A file that can be marked needs only a short look for the appends of other programs:
  // the mark sends the module's own on wherever they land.
  std::vector<std::optional<File>> writers;
  bool all_marked = true;
  for (const ReplacedFile& f : files) {
    writers.push_back(mark_writer(f.file.fd()));
    all_marked = all_marked && writers.back().has_value();
  }
  const auto kQuiet = std::chrono::milliseconds(all_marked ? kFollowMarkedQuietMillis
                                                           : kFollowQuietMillis);
  constexpr auto kLook = std::chrono::milliseconds(1);
  std::vector<std::string> partial(files.size());  // a line still without its line feed
  std::string grown;
  auto quiet_since = std::chrono::steady_clock::now();
  for (;;) {
    bool grew = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
      ReplacedFile& f = files[i];
      Result<std::uint64_t> read = read_open_from(f.file.fd(), f.read_to, grown);
      if (!read) return std::unexpected(std::move(read.error()));
      // A file cut shorter by someone else has nothing more to give.
      if (*read <= f.read_to) continue;
      f.read_to = *read;
      grew = true;
      std::string& line = partial[i];
      line += without_marks(grown);
      const std::size_t whole = line.rfind('\n');
      if (whole == std::string::npos) continue;
      if (Result<void> taken = f.take(std::string_view(line).substr(0, whole + 1)); !taken) {
        return taken;
      }
      line.erase(0, whole + 1);
    }
    const auto now = std::chrono::steady_clock::now();
    if (grew) quiet_since = now;
    if (now - quiet_since >= kQuiet) break;
    std::this_thread::sleep_for(kLook);
  }
  // Each file is given up with the mark; the lines that came before it are the last to
  // carry over, and a module append that lands after it sees the mark and goes to the
  // new file itself.
  for (std::size_t i = 0; i < files.size(); ++i) {
    ReplacedFile& f = files[i];
    const std::optional<std::uint64_t> mark = give_up(writers[i]);
    if (mark && *mark > f.read_to) {
      std::string last(static_cast<std::size_t>(*mark - f.read_to), '\0');
      Result<std::size_t> got = f.file.pread_full(last.data(), last.size(), f.read_to);
      if (!got) return std::unexpected(std::move(got.error()));
      last.resize(*got);
      partial[i] += without_marks(last);
    }
    if (partial[i].empty()) continue;
    if (partial[i].back() != '\n') partial[i] += '\n';
    if (Result<void> taken = f.take(partial[i]); !taken) return taken;
  }
  return {};
}

Result<bool> read_file(const std::filesystem::path& path, std::string& out) {
  Result<std::optional<std::uint64_t>> read = read_file_from(path, 0, out);
  if (!read) return std::unexpected(std::move(read.error()));
  return read->has_value();
}

ReplacedFile carry_into(File old, std::uint64_t read_to, std::filesystem::path target) {
  return ReplacedFile{std::move(old), read_to,
                      [target = std::move(target)](std::string_view lines) -> Result<void> {
                        while (!lines.empty() && lines.front() == '\n') lines.remove_prefix(1);
                        if (lines.empty()) return {};
                        return append_line(target, lines);
                      }};
}

BufferedWriter::BufferedWriter(const File& file, std::size_t capacity)
    : file_(file), capacity_(capacity > 0 ? capacity : 1) {
  buffer_.reserve(capacity_);
}

Result<void> BufferedWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (buffer_.empty() && bytes.size() >= capacity_) {
      // Whole buffers' worth go straight to the file, in multiples of the capacity, so
      // the file sees the same sequence of writes as if every byte went through.
      const std::size_t direct = bytes.size() - bytes.size() % capacity_;
      if (auto written = file_.write_all(bytes.substr(0, direct)); !written) return written;
      bytes.remove_prefix(direct);
      continue;
    }
    const std::size_t take = std::min(capacity_ - buffer_.size(), bytes.size());
    buffer_.append(bytes.data(), take);
    bytes.remove_prefix(take);
    if (buffer_.size() == capacity_) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
  }
  return {};
}

Result<void> BufferedWriter::flush() {
  if (buffer_.empty()) return {};
  auto written = file_.write_all(buffer_);
  buffer_.clear();
  return written;
}

namespace {

// Gives the open file `fd` the attributes of `keep`, as far as the process may.
Result<void> give_attributes(int fd, const FileAttributes& keep) {
  mode_t mode = keep.mode & 07777;
  // Only a privileged process may give a file away; any owner may pass it to one of its
  // own groups. A set-ID bit would lend the new owner's (or group's) rights, so it goes
  // when its owner (or group) could not be kept.
  if (::fchown(fd, keep.owner, keep.group) != 0) {
    mode &= ~S_ISUID;
    if (::fchown(fd, static_cast<uid_t>(-1), keep.group) != 0) mode &= ~S_ISGID;
  }
  // After the change of owner, which may clear the set-ID bits.
  if (::fchmod(fd, mode) != 0) return std::unexpected(os_error(errno));
  return {};
}

// Temporaries a killed call left, or a name another call happens to hold, are stepped
// over; this many names in a row taken means something keeps making them.
constexpr int kTempNameAttempts = 100;

// The next number of a temporary's name in this process. It starts from the clock, so that
// a process that reuses the pid of a killed one seldom meets that one's leftovers.
std::uint64_t next_temp_number() {
  static std::atomic<std::uint64_t> next{static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() & 0xffffffffu)};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Creates a temporary that belongs to this call alone: `temp` followed by "." + pid + "." +
// a number, made with O_EXCL so that nothing already there (another call's live
// temporary, a stale one, a directory, a planted link) is opened, followed or removed.
// Returns the open file and its path.
Result<std::pair<File, std::filesystem::path>> create_own_temp(const std::filesystem::path& temp,
                                                               mode_t mode) {
  const std::string prefix = temp.native() + "." + std::to_string(::getpid()) + ".";
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::filesystem::path path(prefix + std::to_string(next_temp_number()));
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return std::pair<File, std::filesystem::path>(File(fd), std::move(path));
    if (errno != EEXIST) return std::unexpected(os_error(errno));
  }
  return std::unexpected(os_error(EEXIST));
}

// What a replacement keeps of the file it replaces: the attributes of the regular file at
// `target` (links followed); none when there is none, and a new file gets the usual mode.
std::optional<FileAttributes> attributes_to_keep(const std::filesystem::path& target) {
  Result<FileAttributes> found = attributes_of(target);
  if (!found || !S_ISREG(found->mode)) return std::nullopt;
  return *found;
}

Result<void> replace_file_impl(const std::filesystem::path& target, const ReplaceWriter& write,
                               const std::filesystem::path& temp, const FileAttributes* given) {
  const std::optional<FileAttributes> found =
      given ? std::optional<FileAttributes>() : attributes_to_keep(target);
  const FileAttributes* keep = given ? given : found ? &*found : nullptr;
  auto created = create_own_temp(temp, keep ? S_IRUSR | S_IWUSR : kFileMode);
  if (!created) return std::unexpected(std::move(created.error()));
  auto& [file, own_temp] = *created;
  {
    BufferedWriter out(file);
    Result<void> written = keep ? give_attributes(file.fd(), *keep) : Result<void>();
    if (written) written = write(out);
    if (written) written = out.flush();
    if (written) written = file.close();
    if (!written) {
      file = File();
      (void)remove_file(own_temp);  // the write's error is the one to report
      return written;
    }
  }
  if (auto renamed = rename_replace(own_temp, target); !renamed) {
    (void)remove_file(own_temp);
    return renamed;
  }
  return {};
}

}  // namespace

Result<void> replace_file_with(const std::filesystem::path& target, const ReplaceWriter& write,
                               const std::filesystem::path& temp) {
  return replace_file_impl(target, write, temp, nullptr);
}

Result<void> replace_file_with(const std::filesystem::path& target, const ReplaceWriter& write,
                               const std::filesystem::path& temp, const FileAttributes& keep) {
  return replace_file_impl(target, write, temp, &keep);
}

Result<FileAttributes> attributes_of(const std::filesystem::path& path) {
  struct stat st;
  if (!stat_of(path, st)) return std::unexpected(os_error(errno));
  return FileAttributes{st.st_uid, st.st_gid, st.st_mode};
}

Result<std::filesystem::path> link_target(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  return resolved;
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                          const std::filesystem::path& temp) {
  return replace_file_with(
      target, [bytes](BufferedWriter& out) { return out.write(bytes); }, temp);
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  auto file = open_truncate(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return file->write_all(bytes);
}

Result<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return std::unexpected(os_error(errno));
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(handle);
    if (ent == nullptr) {
      const int err = errno;
      ::closedir(handle);
      if (err != 0) return std::unexpected(os_error(err));
      return entries;
    }
    const std::string_view raw(ent->d_name);
    if (raw == "." || raw == "..") continue;
    // The path keeps the name's bytes as the system gave them, so it opens the file
    // even when the text form had to replace invalid bytes.
    DirEntry::Kind kind = DirEntry::Kind::kOther;
    switch (ent->d_type) {
      case DT_UNKNOWN:
        kind = DirEntry::Kind::kUnknown;
        break;
      case DT_REG:
        kind = DirEntry::Kind::kRegular;
        break;
      case DT_LNK:
        kind = DirEntry::Kind::kLink;
        break;
      default:
        break;
    }
    entries.push_back(DirEntry{name_as_text(raw), dir / std::string(raw), kind});
  }
}

bool is_regular(const DirEntry& entry) {
  switch (entry.kind) {
    case DirEntry::Kind::kRegular:
      return true;
    case DirEntry::Kind::kOther:
      return false;
    default:
      return is_regular(entry.path);  // a link is judged by what it names
  }
}

bool is_dir(const std::filesystem::path& path) {
  struct stat st;
  return stat_of(path, st) && S_ISDIR(st.st_mode);
}

bool is_regular(const std::filesystem::path& path) {
  struct stat st;
  return stat_of(path, st) && S_ISREG(st.st_mode);
}

bool exists(const std::filesystem::path& path) {
  struct stat st;
  return stat_of(path, st);
}

Result<bool> exists_or_error(const std::filesystem::path& path) {
  struct stat st;
  if (stat_of(path, st)) return true;
  if (errno != ENOENT) return std::unexpected(os_error(errno));
  return false;
}

Result<int64_t> mtime(const std::filesystem::path& path) {
  struct stat st;
  if (!stat_of(path, st)) return std::unexpected(os_error(errno));
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

Result<uint64_t> file_size(const std::filesystem::path& path) {
  struct stat st;
  if (!stat_of(path, st)) return std::unexpected(os_error(errno));
  return static_cast<uint64_t>(st.st_size);
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

Result<void> remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return from_error_code(ec);
}

Result<void> create_dirs(const std::filesystem::path& dir) {
  int err = make_dir(dir);
  if (err == ENOENT) {
    // A parent is missing: make the parents first, then try once more. A path whose
    // parent is itself (a root, or a name without a directory part) cannot recurse.
    const auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      if (auto made = create_dirs(parent); !made) return made;
      err = make_dir(dir);
    }
  }
  if (err != 0) return std::unexpected(os_error(err));
  return {};
}

Result<void> create_dir(const std::filesystem::path& dir) {
  if (const int err = make_dir(dir); err != 0) return std::unexpected(os_error(err));
  return {};
}

Result<void> remove_empty_dir(const std::filesystem::path& dir) {
  if (::rmdir(dir.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace qm::fs
