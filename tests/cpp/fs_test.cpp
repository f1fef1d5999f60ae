// File work through util/fs: opens and their refusals, appends of whole lines, safe
// whole-file replacement, buffered writes, whole-file reads, directory listings.
#include "util/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.h"

namespace {

namespace stdfs = std::filesystem;

// A fresh directory per test, removed afterwards.
class TempDir : public qm::testing::TempDirTest {
 protected:
  // A file, a directory, a link to each and a link to nothing.
  void put_every_kind() {
    // "gone" is never created, so "dangling" names nothing; the kind and listing checks below
    // depend on these five names.
    put(dir_ / "file", "x");
    stdfs::create_directory(dir_ / "sub");
    stdfs::create_symlink(dir_ / "file", dir_ / "to_file");
    stdfs::create_symlink(dir_ / "sub", dir_ / "to_sub");
    stdfs::create_symlink(dir_ / "gone", dir_ / "dangling");
  }
};

// The name a replacement's temporary begins with, beside the target.
stdfs::path temp_of(const stdfs::path& target) {
  // For `dir/f` this gives `dir/.f.tmp`. The interleaving check further down shows the real
  // temporary extends the name it is given after a dot, so this is where the temporary's name
  // begins.
  std::string name = ".";
  name += target.filename().string();
  name += ".tmp";
  return target.parent_path() / name;
}

using FileOps = TempDir;
using DirListing = TempDir;

TEST_F(FileOps, AppendCreatesAndAppendsAfterExistingContent) {
  const auto p = dir_ / "f";
  ASSERT_TRUE(qm::fs::append_line(p, "one\n"));
  ASSERT_TRUE(qm::fs::append_line(p, "two\n"));
  EXPECT_EQ(slurp(p), "one\ntwo\n");
}

// `pwrite_all` at offset 3 replaces only "34", leaving the length and the bytes on either side
// unchanged.
TEST_F(FileOps, PositionedWritesAndReadsTouchOnlyTheirBytes) {
  const auto p = dir_ / "f";
  put(p, "0123456789");
  {
    auto file = qm::fs::open_existing(p, O_WRONLY);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->pwrite_all("ab", 3));
  }
  EXPECT_EQ(slurp(p), "012ab56789");  // neither truncated nor moved
  auto file = qm::fs::open_existing(p, O_RDWR);
  ASSERT_TRUE(file);
  char buf[8] = {};
  // Four bytes asked for at offset 8 of a 10-byte file: the short read returns the 2 available
  // bytes rather than failing.
  auto got = file->pread_full(buf, 4, 8);  // the file ends after two of the four
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 2u);
  EXPECT_EQ(std::string_view(buf, 2), "89");
  // A read starting exactly at the end returns 0 bytes, which counts as success.
  auto past = file->pread_full(buf, 1, 10);
  ASSERT_TRUE(past);
  EXPECT_EQ(*past, 0u);
  // An existing file only: a missing one is not created.
  auto missing = qm::fs::open_existing(dir_ / "gone", O_WRONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), std::strerror(ENOENT));
  EXPECT_FALSE(stdfs::exists(dir_ / "gone"));
}

// The held descriptor is in append mode, so its write lands after "a" even though `append_line`
// wrote "a" through its own open; then "c" lands after "b".
TEST_F(FileOps, AppendLandsAfterWritesMadeThroughAnotherDescriptor) {
  const auto p = dir_ / "f";
  auto held = qm::fs::open_append(p);
  ASSERT_TRUE(held);
  ASSERT_TRUE(qm::fs::append_line(p, "a\n"));
  ASSERT_TRUE(held->write_all("b\n"));
  ASSERT_TRUE(qm::fs::append_line(p, "c\n"));
  EXPECT_EQ(slurp(p), "a\nb\nc\n");
}

TEST_F(FileOps, OpenFailuresCarryTheSystemMessageAlone) {
  const auto missing = dir_ / "no" / "f";
  auto r = qm::fs::append_line(missing, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), std::strerror(ENOENT));
  // The chain holds a single entry: the system message, with no path added as context.
  EXPECT_EQ(r.error().chain().size(), 1u);
  // The failed append creates no parent directory.
  EXPECT_FALSE(stdfs::exists(dir_ / "no"));
  EXPECT_EQ(qm::fs::open_read(missing).error().display(), std::strerror(ENOENT));
  EXPECT_EQ(qm::fs::write_file(missing, "x").error().display(), std::strerror(ENOENT));
}

TEST_F(FileOps, WriteFileTruncates) {
  const auto p = dir_ / "f";
  put(p, "a much longer earlier content");
  ASSERT_TRUE(qm::fs::write_file(p, "short"));
  EXPECT_EQ(slurp(p), "short");
  ASSERT_TRUE(qm::fs::write_file(p, ""));
  EXPECT_EQ(slurp(p), "");
}

// A move hands the descriptor over, by construction or by assignment, and leaves the source
// closed, so only one `File` ever closes it.
TEST_F(FileOps, FileMovesKeepOneOwner) {
  auto opened = qm::fs::open_append(dir_ / "f");
  ASSERT_TRUE(opened);
  qm::fs::File a = std::move(*opened);
  const int fd = a.fd();
  qm::fs::File b = std::move(a);
  EXPECT_FALSE(a.is_open());
  EXPECT_EQ(b.fd(), fd);
  qm::fs::File c;
  c = std::move(b);
  EXPECT_EQ(c.fd(), fd);
  EXPECT_FALSE(b.is_open());
}

// `is_regular`, `is_dir` and `exists` follow links, and a dangling link counts as nothing
// existing.
TEST_F(FileOps, KindTestsFollowLinks) {
  put_every_kind();
  EXPECT_TRUE(qm::fs::is_regular(dir_ / "file"));
  EXPECT_TRUE(qm::fs::is_regular(dir_ / "to_file"));
  EXPECT_FALSE(qm::fs::is_regular(dir_ / "sub"));
  EXPECT_TRUE(qm::fs::is_dir(dir_ / "to_sub"));
  EXPECT_FALSE(qm::fs::is_dir(dir_ / "file"));
  EXPECT_FALSE(qm::fs::exists(dir_ / "dangling"));
  EXPECT_FALSE(qm::fs::is_regular(dir_ / "dangling"));
  EXPECT_TRUE(qm::fs::exists(dir_ / "sub"));
}

TEST_F(FileOps, SizeAndMtime) {
  put(dir_ / "f", "12345");
  EXPECT_EQ(*qm::fs::file_size(dir_ / "f"), 5u);
  // `UTIME_OMIT` leaves the access time alone. The modification time becomes 1'700'000'000 s plus
  // 123'456'789 ns, which `mtime` returns in nanoseconds as 1'700'000'000 × 10^9 + 123'456'789.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "f").c_str(), times, 0), 0);
  EXPECT_EQ(*qm::fs::mtime(dir_ / "f"), 1'700'000'000'123'456'789LL);
  EXPECT_EQ(qm::fs::mtime(dir_ / "gone").error().display(), std::strerror(ENOENT));
  EXPECT_EQ(qm::fs::file_size(dir_ / "gone").error().display(), std::strerror(ENOENT));
}

TEST_F(FileOps, CreateDirsMakesParentsAndAcceptsExisting) {
  const auto deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(qm::fs::create_dirs(deep));
  EXPECT_TRUE(stdfs::is_directory(deep));
  EXPECT_TRUE(qm::fs::create_dirs(deep));
  // A trailing separator (the empty last component) is accepted.
  EXPECT_TRUE(qm::fs::create_dirs(dir_ / "a" / "b" / "d" / ""));
  EXPECT_TRUE(stdfs::is_directory(dir_ / "a" / "b" / "d"));
}

// A file partway along the path gives `ENOTDIR`; a file at the target itself gives `EEXIST`.
TEST_F(FileOps, CreateDirsRefusesAFileInTheWay) {
  put(dir_ / "file", "x");
  auto under = qm::fs::create_dirs(dir_ / "file" / "x" / "y");
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().display(), std::strerror(ENOTDIR));
  auto at = qm::fs::create_dirs(dir_ / "file");
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().display(), std::strerror(EEXIST));
}

TEST_F(FileOps, RenameReplacesAndRemoveDeletes) {
  put(dir_ / "new", "new");
  put(dir_ / "old", "old");
  ASSERT_TRUE(qm::fs::rename_replace(dir_ / "new", dir_ / "old"));
  EXPECT_EQ(slurp(dir_ / "old"), "new");
  EXPECT_FALSE(stdfs::exists(dir_ / "new"));
  ASSERT_TRUE(qm::fs::remove_file(dir_ / "old"));
  EXPECT_FALSE(stdfs::exists(dir_ / "old"));
  EXPECT_EQ(qm::fs::remove_file(dir_ / "old").error().display(), std::strerror(ENOENT));
  EXPECT_EQ(qm::fs::rename_replace(dir_ / "x", dir_ / "y").error().display(),
            std::strerror(ENOENT));
}

// `remove_tree` deletes nested contents, and calling it on a path that no longer exists still
// succeeds.
TEST_F(FileOps, RemoveTreeRemovesEverything) {
  stdfs::create_directories(dir_ / "t" / "u");
  put(dir_ / "t" / "u" / "f", "x");
  ASSERT_TRUE(qm::fs::remove_tree(dir_ / "t"));
  EXPECT_FALSE(stdfs::exists(dir_ / "t"));
  EXPECT_TRUE(qm::fs::remove_tree(dir_ / "t"));  // nothing left to remove is fine
}

// 40 files f0..f39 plus "sub" make 41 names. "." and ".." must not appear, no name may repeat, and
// each path must be the directory joined with its name.
TEST_F(DirListing, ListsEveryEntryOnceWithoutDotEntries) {
  std::set<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'f');
    put(dir_ / name, "x");
    expected.insert(name);
  }
  stdfs::create_directory(dir_ / "sub");
  expected.insert("sub");
  auto listing = qm::fs::list_dir(dir_);
  ASSERT_TRUE(listing);
  std::set<std::string> names;
  for (const auto& e : *listing) {
    names.insert(e.name);
    EXPECT_EQ(e.path, dir_ / e.name);
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(listing->size(), expected.size());
}

// The listing is not sorted: it keeps the order `directory_iterator` reports.
TEST_F(DirListing, KeepsTheSystemOrder) {
  for (const char* n : {"zz", "ab", "m", "AB", "0"}) put(dir_ / n, "x");
  std::vector<std::string> system_order;
  for (const auto& e : stdfs::directory_iterator(dir_)) {
    system_order.push_back(e.path().filename().string());
  }
  auto listing = qm::fs::list_dir(dir_);
  ASSERT_TRUE(listing);
  std::vector<std::string> ours;
  for (const auto& e : *listing) ours.push_back(e.name);
  EXPECT_EQ(ours, system_order);
}

// Each bad piece becomes U+FFFD (EF BF BD): one for the lone \x80, one for the cut-off E2 82, and
// three for the three surrogate bytes, five in all.
TEST_F(DirListing, InvalidUtf8NamesBecomeReplacementCharacters) {
  // "a", a lone continuation byte, "b", a truncated three-byte sequence, then a
  // surrogate encoding (never valid UTF-8).
  const std::string raw =
      "a\x80"
      "b\xE2\x82"
      "\xED\xA0\x80";
  put(dir_ / raw, "content");
  auto listing = qm::fs::list_dir(dir_);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1u);
  const auto& e = (*listing)[0];
  EXPECT_EQ(e.name,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // The path keeps the raw bytes, so the file still opens.
  EXPECT_EQ(slurp(e.path), "content");
}

TEST_F(DirListing, ValidMultiByteNamesAreKept) {
  const std::string name = "\xC3\xA9t\xE2\x82\xAC\xF0\x9F\x98\x80";  // é t € and an emoji
  put(dir_ / name, "x");
  auto listing = qm::fs::list_dir(dir_);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ((*listing)[0].name, name);
}

// A FIFO is added, so the listing's regular-file judgement is checked against a non-file that is
// neither a directory nor a link.
TEST_F(DirListing, RegularFilesAreTheFilesAndLinksToFiles) {
  // What the listing tells of each entry must agree with what the entry is: a link
  // is judged by what it names, a dangling one is no file.
  put_every_kind();
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const std::map<std::string, bool> expected = {{"file", true},      {"sub", false},
                                                {"to_file", true},   {"to_sub", false},
                                                {"dangling", false}, {"fifo", false}};
  auto listing = qm::fs::list_dir(dir_);
  ASSERT_TRUE(listing);
  std::map<std::string, bool> regular;
  for (const auto& e : *listing) {
    regular[e.name] = qm::fs::is_regular(e);
    EXPECT_EQ(qm::fs::is_regular(e), qm::fs::is_regular(e.path)) << e.name;
    // A listing that does not tell leaves it to the file.
    qm::fs::DirEntry untold = e;
    // With the kind marked unknown, `is_regular` has to ask the file itself, and must reach the
    // same answer the listing gave.
    untold.kind = qm::fs::DirEntry::Kind::kUnknown;
    EXPECT_EQ(qm::fs::is_regular(untold), regular[e.name]) << e.name;
  }
  EXPECT_EQ(regular, expected);
}

// Listing a regular file fails with `ENOTDIR`, and a missing directory fails with `ENOENT`.
TEST_F(DirListing, MissingDirectoryAndFileFail) {
  EXPECT_EQ(qm::fs::list_dir(dir_ / "gone").error().display(), std::strerror(ENOENT));
  put(dir_ / "f", "x");
  EXPECT_EQ(qm::fs::list_dir(dir_ / "f").error().display(), std::strerror(ENOTDIR));
}

// Lowers the file-size limit for the life of the object, so that a write past it fails
// part-way (EFBIG) instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered; the old limit and handler are saved first so the destructor
  // can put both back.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // With `SIGXFSZ` ignored, a write past the limit returns `EFBIG` instead of ending the
    // process.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  // Both limits as they were before the object lowered the soft one; restored by the destructor.
  rlimit old_{};
  // The `SIGXFSZ` disposition before it was set to ignore; restored by the destructor.
  sighandler_t old_handler_;
};

// A line feed is added only when the file is non-empty and its last byte is not `\n`. A trailing
// `\r` does not count as an ending, so "old\r" gains `\n` before "new".
TEST_F(FileOps, AppendLinePutsALineFeedBeforeAnUnterminatedLastLine) {
  struct Case {
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"", "new\n"},     {"old\n", "old\nnew\n"}, {"old", "old\nnew\n"}, {"old\r", "old\r\nnew\n"},
      {"\n", "\nnew\n"},
  };
  for (const Case& c : cases) {
    const auto p = dir_ / "f";
    put(p, c.before);
    ASSERT_TRUE(qm::fs::append_line(p, "new\n"));
    EXPECT_EQ(slurp(p), c.after) << "before: " << c.before;
  }
}

TEST_F(FileOps, AppendLineToAMissingFileCreatesIt) {
  const auto p = dir_ / "f";
  ASSERT_TRUE(qm::fs::append_line(p, "a\n"));
  ASSERT_TRUE(qm::fs::append_line(p, "b\n"));
  EXPECT_EQ(slurp(p), "a\nb\n");
}

// The file holds 5 bytes under an 8-byte limit, so the 29-byte line is cut short. The bytes that
// were written are removed again, and the next append lands right after "kept\n".
TEST_F(FileOps, AppendLineFailingPartWayLeavesTheFileAsItWas) {
  const auto p = dir_ / "f";
  put(p, "kept\n");
  {
    FileSizeLimit limit(8);
    auto r = qm::fs::append_line(p, "a line longer than the limit\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), std::strerror(EFBIG));
  }
  EXPECT_EQ(slurp(p), "kept\n");
  ASSERT_TRUE(qm::fs::append_line(p, "next\n"));
  EXPECT_EQ(slurp(p), "kept\nnext\n");
}

// Opening a FIFO with no reader fails at once instead of blocking. With a reader the open
// succeeds, and the later kind check refuses it with the path in the message. A directory is
// refused as well.
TEST_F(FileOps, AppendRefusesWhatIsNotARegularFileWithoutBlocking) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No reader: the open fails at once instead of waiting for one.
  EXPECT_FALSE(qm::fs::append_line(fifo, "x\n"));
  // With a reader the open succeeds, and the kind check refuses it.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto r = qm::fs::append_line(fifo, "x\n");
  ::close(reader);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), fifo.string() + " is not a regular file");
  EXPECT_FALSE(qm::fs::open_append(dir_));
}

// Only "f" remains afterwards, so the temporary was renamed into place; replacing a target that
// does not exist creates it.
TEST_F(FileOps, ReplaceFileReplacesWholeAndLeavesNoTemporary) {
  const auto p = dir_ / "f";
  put(p, "old content that is longer\n");
  ASSERT_TRUE(qm::fs::replace_file(p, "new\n", temp_of(p)));
  EXPECT_EQ(slurp(p), "new\n");
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"f"});
  ASSERT_TRUE(qm::fs::replace_file(dir_ / "fresh", "x", temp_of(dir_ / "fresh")));
  EXPECT_EQ(slurp(dir_ / "fresh"), "x");
}

// The writer fails after writing "half". Its own error is passed up unchanged, the old content
// stays, and the temporary is removed.
TEST_F(FileOps, ReplaceFileFailingKeepsTheOldFileAndRemovesTheTemporary) {
  const auto p = dir_ / "f";
  put(p, "old\n");
  // The writer fails after writing part of the new content.
  auto r = qm::fs::replace_file_with(
      p,
      [](qm::fs::BufferedWriter& out) -> qm::Result<void> {
        if (auto w = out.write("half"); !w) return w;
        return qm::fail("writer gave up");
      },
      temp_of(p));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "writer gave up");
  EXPECT_EQ(slurp(p), "old\n");
  EXPECT_FALSE(stdfs::exists(temp_of(p)));

  // A write that the file-size limit cuts short.
  {
    FileSizeLimit limit(16);
    auto big = qm::fs::replace_file(p, std::string(100, 'x'), temp_of(p));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().display(), std::strerror(EFBIG));
  }
  EXPECT_EQ(slurp(p), "old\n");
  EXPECT_FALSE(stdfs::exists(temp_of(p)));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()), 1);
}

// Renaming a file over a directory fails with `EISDIR`; the directory survives and the temporary
// is removed.
TEST_F(FileOps, ReplaceFileRenameFailureKeepsTheTarget) {
  // A directory cannot be replaced by a file: the rename fails.
  const auto target = dir_ / "d";
  stdfs::create_directory(target);
  const auto temp = dir_ / "t.tmp";
  auto r = qm::fs::replace_file_with(
      target, [](qm::fs::BufferedWriter& out) { return out.write("x"); }, temp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), std::strerror(EISDIR));
  EXPECT_TRUE(stdfs::is_directory(target));
  EXPECT_FALSE(stdfs::exists(temp));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()), 1);
}

// The names in the test's directory, sorted.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A file already at the given temporary name and a directory whose name extends it are both left
// untouched, so the temporary must be a fresh name of its own.
TEST_F(FileOps, ReplaceFileLeavesWhateverHoldsTheTemporaryNameAlone) {
  const auto p = dir_ / "data.jsonl";
  const auto temp = dir_ / "data.tmp";
  put(temp, "stale");
  stdfs::create_directory(dir_ / "data.tmp.sub");
  ASSERT_TRUE(qm::fs::replace_file_with(
      p, [](qm::fs::BufferedWriter& out) { return out.write("a\n"); }, temp));
  EXPECT_EQ(slurp(p), "a\n");
  EXPECT_EQ(slurp(temp), "stale");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"data.jsonl", "data.tmp", "data.tmp.sub"}));
}

// A replacement started inside another's writer, with the same target and temporary name. The
// outer sees one temporary "f.tmp.…"; the inner sees its own plus the outer's.
TEST_F(FileOps, InterleavedReplacementsOfOneTargetEachWriteThroughTheirOwnTemporary) {
  const auto p = dir_ / "f";
  const auto temp = dir_ / "f.tmp";
  put(p, "old\n");
  // The temporaries in the directory while each writer runs, by their full names.
  std::vector<std::string> outer_sees;
  std::vector<std::string> inner_sees;
  const auto temporaries = [&] {
    std::vector<std::string> found;
    for (const auto& name : names_in(dir_)) {
      if (name.starts_with("f.tmp.")) found.push_back(name);
    }
    return found;
  };
  auto outer = qm::fs::replace_file_with(
      p,
      [&](qm::fs::BufferedWriter& out) -> qm::Result<void> {
        if (auto w = out.write("first\n"); !w) return w;
        outer_sees = temporaries();
        auto inner = qm::fs::replace_file_with(
            p,
            [&](qm::fs::BufferedWriter& in) {
              inner_sees = temporaries();
              return in.write("second\n");
            },
            temp);
        if (!inner) return inner;
        // The inner rename has already landed; the outer's temporary must still be present and
        // untouched.
        EXPECT_EQ(slurp(p), "second\n");
        EXPECT_EQ(temporaries(), outer_sees);  // the inner call left the outer's alone
        return {};
      },
      temp);
  ASSERT_TRUE(outer) << outer.error().display();
  // Each rename puts its own bytes in place; the outer one's comes last.
  EXPECT_EQ(slurp(p), "first\n");
  ASSERT_EQ(outer_sees.size(), 1u);
  ASSERT_EQ(inner_sees.size(), 2u);
  EXPECT_TRUE(std::ranges::find(inner_sees, outer_sees[0]) != inner_sees.end());
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"f"});
}

// The replacement takes on the replaced file's mode (0640 here) instead of the default for new
// files.
TEST_F(FileOps, ReplaceFileKeepsTheModeOfTheFileItReplaces) {
  const auto p = dir_ / "f";
  put(p, "old\n");
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_TRUE(qm::fs::replace_file(p, "new\n", temp_of(p)));
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A new file gets 0666 less the umask.
  const mode_t umask = ::umask(022);
  ::umask(umask);
  ASSERT_TRUE(qm::fs::replace_file(dir_ / "fresh", "x", temp_of(dir_ / "fresh")));
  ASSERT_EQ(::stat((dir_ / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~umask);
}

// A symlink planted at the temporary's name must neither be written through nor end up at the
// target: the victim keeps its bytes and the target is a plain file.
TEST_F(FileOps, ReplaceFileNeverWritesThroughALinkAtTheTemporaryName) {
  const auto target = dir_ / "shard";
  const auto victim = dir_ / "victim";
  put(target, "old\n");
  put(victim, "precious\n");
  stdfs::create_symlink(victim, temp_of(target));
  ASSERT_TRUE(qm::fs::replace_file(target, "new\n", temp_of(target)));
  EXPECT_EQ(slurp(target), "new\n");
  EXPECT_EQ(slurp(victim), "precious\n");
  EXPECT_FALSE(stdfs::is_symlink(target));
}

// The 7-byte buffer meets pieces of 1, 6, 7, 8, 20, 0 and 3 bytes: smaller than, equal to and
// larger than the buffer, plus an empty piece. Each piece is filled with `'a' + n % 26`.
TEST_F(FileOps, BufferedWriterWritesEveryByteInOrder) {
  const auto p = dir_ / "f";
  std::string expected;
  {
    auto file = qm::fs::open_truncate(p);
    ASSERT_TRUE(file);
    qm::fs::BufferedWriter out(*file, 7);
    for (std::size_t n : {1u, 6u, 7u, 8u, 20u, 0u, 3u}) {
      const std::string piece(n, static_cast<char>('a' + n % 26));
      ASSERT_TRUE(out.write(piece));
      expected += piece;
    }
    // The final flush writes whatever is still buffered; the bytes must match the concatenation in
    // order.
    ASSERT_TRUE(out.flush());
  }
  EXPECT_EQ(slurp(p), expected);
}

TEST_F(FileOps, ReadFileReadsWholeOrReportsWhy) {
  std::string out = "previous";
  // A missing file is a success holding false, and the output string is cleared of its old
  // contents.
  auto missing = qm::fs::read_file(dir_ / "missing", out);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(out.empty());

  const std::string content(100000, 'q');
  put(dir_ / "f", content);
  auto read = qm::fs::read_file(dir_ / "f", out);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(out, content);

  put(dir_ / "empty", "");
  read = qm::fs::read_file(dir_ / "empty", out);
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE(out.empty());

  auto dir = qm::fs::read_file(dir_, out);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().display(), std::strerror(EISDIR));

  // What is neither a file nor a directory is refused before it is opened: a FIFO
  // would wait for a writer, /dev/zero would never end.
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const stdfs::path& special : {fifo, stdfs::path("/dev/zero")}) {
    read = qm::fs::read_file(special, out);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), special.string() + " is not a regular file");
  }
}

// Whether or not a reader has the FIFO open, `write_file` refuses it. `/dev/null` is refused by
// kind, and a directory fails with `EISDIR`.
TEST_F(FileOps, TruncatingOpenRefusesWhatIsNotARegularFileWithoutBlocking) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without a reader an open for writing would wait for one; with one it would succeed.
  for (bool with_reader : {false, true}) {
    const int reader = with_reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    auto r = qm::fs::write_file(fifo, "x");
    if (reader >= 0) ::close(reader);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), fifo.string() + " is not a regular file");
  }
  auto device = qm::fs::open_truncate("/dev/null");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().display(), "/dev/null is not a regular file");
  EXPECT_EQ(qm::fs::write_file(dir_, "x").error().display(), std::strerror(EISDIR));
}

// --- put-backs and the following of replaced files --------------------------------------

using PutBack = TempDir;

// Appends `line` as another process would: its own open, write and close.
void append_elsewhere(const stdfs::path& p, std::string_view line) {
  // `ASSERT_TRUE` works here because the function returns void.
  ASSERT_TRUE(qm::fs::append_line(p, line));
}

// `cut_own_appends` removes own runs from the end of the file back to the first foreign byte, and
// returns whether every own run was removed. When the file was created by these appends and all of
// them go, the file itself is removed.
TEST_F(PutBack, CutsOnlyTheTrailingRunsThatAreProvablyItsOwn) {
  struct Case {
    const char* name;
    std::vector<const char*> steps;  // "mine:<line>" or "other:<line>", in order
    bool created;
    const char* left;  // what the file holds afterwards (nullptr: removed)
    bool all;
  };
  // "another between mine": only the trailing `mine:b` is cut, `mine:a` stays behind `other:x`,
  // and the result is false. "another before mine": the own run is cut and the result is true.
  const std::vector<Case> cases = {
      {"only mine", {"mine:a\n", "mine:b\n"}, false, "old\n", true},
      {"only mine, created", {"mine:a\n", "mine:b\n"}, true, nullptr, true},
      {"another after mine", {"mine:a\n", "other:x\n"}, false, "old\nmine:a\nother:x\n", false},
      {"another between mine",
       {"mine:a\n", "other:x\n", "mine:b\n"},
       true,
       "mine:a\nother:x\n",
       false},
      {"another before mine", {"other:x\n", "mine:a\n"}, false, "old\nother:x\n", true},
  };
  for (const Case& c : cases) {
    const auto p = dir_ / c.name;
    if (!c.created) put(p, "old\n");
    std::vector<qm::fs::AppendedRun> runs;
    for (const std::string_view step : c.steps) {
      if (step.starts_with("mine:")) {
        // `append_line_at` reports the byte range it wrote; `add_run` records it, merging it with
        // an adjoining range.
        auto run = qm::fs::append_line_at(p, step);
        ASSERT_TRUE(run) << c.name;
        qm::fs::add_run(runs, *run);
      } else {
        append_elsewhere(p, step);
      }
    }
    auto cut = qm::fs::cut_own_appends(p, runs, c.created);
    ASSERT_TRUE(cut) << c.name;
    EXPECT_EQ(*cut, c.all) << c.name;
    if (c.left == nullptr) {
      EXPECT_FALSE(stdfs::exists(p)) << c.name;
    } else {
      EXPECT_EQ(slurp(p), c.left) << c.name;
    }
  }
}

// After the name is renamed onto a different file, nothing is cut and the result is false. A name
// with no file behind it gives false too, without an error.
TEST_F(PutBack, LeavesAFileThatReplacedTheOneItWroteTo) {
  const auto p = dir_ / "f";
  auto run = qm::fs::append_line_at(p, "mine\n");
  ASSERT_TRUE(run);
  put(dir_ / "new", "new\n");
  stdfs::rename(dir_ / "new", p);
  // Even a file that ends where the run ended is another file.
  put(p, "12345\n");
  auto cut = qm::fs::cut_own_appends(p, std::span(&*run, 1), true);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(*cut);
  EXPECT_EQ(slurp(p), "12345\n");
  stdfs::remove(p);
  cut = qm::fs::cut_own_appends(p, std::span(&*run, 1), true);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(*cut);
}

// The 2-, 3- and 4-byte appends each start where the previous ended, so they merge into one run
// [0, 9).
TEST_F(PutBack, AdjoiningAppendsJoinIntoOneRun) {
  const auto p = dir_ / "f";
  std::vector<qm::fs::AppendedRun> runs;
  for (const char* line : {"a\n", "bb\n", "ccc\n"}) {
    auto run = qm::fs::append_line_at(p, line);
    ASSERT_TRUE(run);
    qm::fs::add_run(runs, *run);
  }
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].start, 0u);
  EXPECT_EQ(runs[0].end, 9u);
}

// A rewrite's first steps at `p`: it reads the file for the rewrite, then puts a new
// file holding `now` in its place; the old one is handed over to be followed.
class Following : public TempDir {
 protected:
  // Keeps the descriptor the rewrite read through, renames a new file over the name, and hands the
  // old descriptor, the size read and the path to `carry_into`. If the read failed, an empty
  // `File` is passed instead.
  qm::fs::ReplacedFile read_then_replace(const stdfs::path& p, std::string_view now) {
    std::string read;
    auto kept = qm::fs::read_file_kept(p, read);
    EXPECT_TRUE(kept && *kept);
    put(dir_ / "new", now);
    stdfs::rename(dir_ / "new", p);
    return qm::fs::carry_into(kept && *kept ? std::move(**kept) : qm::fs::File(), read.size(), p);
  }
};

// The late writer's appends go to the old file after the replacement. `follow_appends` copies the
// bytes past the read size into the new file, adding a line feed after "thr". After that,
// `append_line_at` with the old descriptor writes to the file now at the name.
TEST_F(Following, LateAppendsToTheOldFileReachTheNewOneAndLaterOnesFindTheMark) {
  const auto p = dir_ / "f";
  put(p, "one\n");
  // A writer that opened the file before the replacement and writes after it.
  auto late = qm::fs::open_append(p);
  ASSERT_TRUE(late);
  std::vector<qm::fs::ReplacedFile> replaced;
  replaced.push_back(read_then_replace(p, "ONE\n"));
  ASSERT_TRUE(qm::fs::append_line(*late, "two\n"));
  ASSERT_TRUE(qm::fs::append_line(*late, "thr"));  // a last line without its line feed
  ASSERT_TRUE(qm::fs::follow_appends(replaced));
  EXPECT_EQ(slurp(p), "ONE\ntwo\nthr\n");

  // Once given up, the old file sends a module append on to the file at the name.
  ASSERT_TRUE(qm::fs::append_line_at(p, *late, "four\n"));
  EXPECT_EQ(slurp(p), "ONE\ntwo\nthr\nfour\n");
}

// The old file still has a second name through the hard link. Following leaves it unchanged, and
// the new file gets nothing from it.
TEST_F(Following, AnOldFileWithAnotherNameIsNeverMarked) {
  const auto p = dir_ / "f";
  put(p, "one\n");
  stdfs::create_hard_link(p, dir_ / "other");
  std::vector<qm::fs::ReplacedFile> replaced;
  replaced.push_back(read_then_replace(p, "ONE\n"));
  ASSERT_TRUE(qm::fs::follow_appends(replaced));
  EXPECT_EQ(slurp(dir_ / "other"), "one\n");
  EXPECT_EQ(slurp(p), "ONE\n");
}

// `size()` asks the open descriptor, so it sees both its own writes and a truncation made by path;
// a default `File` fails with `EBADF`.
TEST_F(FileOps, SizeOfAnOpenFileFollowsItsWrites) {
  auto file = qm::fs::open_append(dir_ / "f");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file->size(), 0u);
  ASSERT_TRUE(file->write_all("12345"));
  EXPECT_EQ(*file->size(), 5u);
  ASSERT_EQ(::truncate((dir_ / "f").c_str(), 2), 0);
  EXPECT_EQ(*file->size(), 2u);
  EXPECT_EQ(qm::fs::File().size().error().display(), std::strerror(EBADF));
}

// True for files, directories and links to them; false for a path that is missing or a link that
// dangles. A path through a regular file gives `ENOTDIR` as an error instead of false.
TEST_F(FileOps, ExistsOrErrorTellsAbsenceFromMetadataThatCannotBeRead) {
  put_every_kind();
  for (const char* name : {"file", "to_file", "sub", "to_sub"}) {
    EXPECT_EQ(qm::fs::exists_or_error(dir_ / name), true) << name;
  }
  for (const char* name : {"gone", "dangling"}) {
    EXPECT_EQ(qm::fs::exists_or_error(dir_ / name), false) << name;
  }
  // A path through a regular file is not missing: nothing can be told about it.
  EXPECT_EQ(qm::fs::exists_or_error(dir_ / "file" / "x").error().display(),
            std::strerror(ENOTDIR));
}

// The unterminated "two" is kept as read. With nothing appended since, `settled_size` gives back
// exactly the size that was read.
TEST_F(Following, AReadForARewriteTakesALastLineThatNeverGetsItsLineFeedAsItStands) {
  const auto p = dir_ / "f";
  put(p, "one\ntwo");
  std::string read;
  auto kept = qm::fs::read_file_kept(p, read);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(read, "one\ntwo");
  EXPECT_EQ(qm::fs::settled_size(**kept, read.size()), read.size());
}

}  // namespace
