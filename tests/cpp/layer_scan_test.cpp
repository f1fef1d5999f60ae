// The shared seams: appending whole lines, safe whole-file replacement, whole-file reads,
// buffered writes, numbered directories, little-endian loads and the layer scan with its
// byte prefilter.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

#include "util/fs.h"
#include "util/layer_scan.h"
#include "util/le.h"
#include "util/lines.h"
#include "util/numbered_dir.h"

namespace {

namespace stdfs = std::filesystem;

class Seams : public qm::testing::TempDirTest {};

// Lowers the file-size limit for the life of the object, so that a write past it fails
// part-way (EFBIG) instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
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
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST_F(Seams, AppendLinePutsALineFeedBeforeAnUnterminatedLastLine) {
  struct Case {
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"", "new\n"},
      {"old\n", "old\nnew\n"},
      {"old", "old\nnew\n"},
      {"old\r", "old\r\nnew\n"},
      {"\n", "\nnew\n"},
  };
  for (const Case& c : cases) {
    const auto p = dir_ / "f";
    put(p, c.before);
    ASSERT_TRUE(qm::fs::append_line(p, "new\n"));
    EXPECT_EQ(slurp(p), c.after) << "before: " << c.before;
  }
}

TEST_F(Seams, AppendLineToAMissingFileCreatesIt) {
  const auto p = dir_ / "f";
  ASSERT_TRUE(qm::fs::append_line(p, "a\n"));
  ASSERT_TRUE(qm::fs::append_line(p, "b\n"));
  EXPECT_EQ(slurp(p), "a\nb\n");
}

TEST_F(Seams, AppendLineFailingPartWayLeavesTheFileAsItWas) {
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

TEST_F(Seams, AppendRefusesWhatIsNotARegularFileWithoutBlocking) {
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

TEST_F(Seams, ReplaceFileReplacesWholeAndLeavesNoTemporary) {
  const auto p = dir_ / "f";
  put(p, "old content that is longer\n");
  ASSERT_TRUE(qm::fs::replace_file(p, "new\n"));
  EXPECT_EQ(slurp(p), "new\n");
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"f"});
  ASSERT_TRUE(qm::fs::replace_file(dir_ / "fresh", "x"));
  EXPECT_EQ(slurp(dir_ / "fresh"), "x");
}

TEST_F(Seams, ReplaceFileFailingKeepsTheOldFileAndRemovesTheTemporary) {
  const auto p = dir_ / "f";
  put(p, "old\n");
  // The writer fails after writing part of the new content.
  auto r = qm::fs::replace_file_with(p, [](qm::fs::BufferedWriter& out) -> qm::Result<void> {
    if (auto w = out.write("half"); !w) return w;
    return qm::fail("writer gave up");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "writer gave up");
  EXPECT_EQ(slurp(p), "old\n");
  EXPECT_FALSE(stdfs::exists(qm::fs::default_temp_path(p)));

  // A write that the file-size limit cuts short.
  {
    FileSizeLimit limit(16);
    auto big = qm::fs::replace_file(p, std::string(100, 'x'));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().display(), std::strerror(EFBIG));
  }
  EXPECT_EQ(slurp(p), "old\n");
  EXPECT_FALSE(stdfs::exists(qm::fs::default_temp_path(p)));
}

TEST_F(Seams, ReplaceFileRenameFailureKeepsTheTarget) {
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
}

TEST_F(Seams, ReplaceFileUsesTheGivenTemporaryAndReplacesAnExistingOne) {
  const auto p = dir_ / "data.jsonl";
  const auto temp = dir_ / "data.tmp";
  put(temp, "stale");
  ASSERT_TRUE(qm::fs::replace_file_with(
      p, [](qm::fs::BufferedWriter& out) { return out.write("a\n"); }, temp));
  EXPECT_EQ(slurp(p), "a\n");
  EXPECT_FALSE(stdfs::exists(temp));
}

TEST_F(Seams, ReplaceFileNeverWritesThroughALinkAtTheTemporaryName) {
  const auto target = dir_ / "shard";
  const auto victim = dir_ / "victim";
  put(target, "old\n");
  put(victim, "precious\n");
  stdfs::create_symlink(victim, qm::fs::default_temp_path(target));
  ASSERT_TRUE(qm::fs::replace_file(target, "new\n"));
  EXPECT_EQ(slurp(target), "new\n");
  EXPECT_EQ(slurp(victim), "precious\n");
  EXPECT_FALSE(stdfs::is_symlink(target));
}

TEST_F(Seams, BufferedWriterWritesEveryByteInOrder) {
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
    ASSERT_TRUE(out.flush());
  }
  EXPECT_EQ(slurp(p), expected);
}

TEST_F(Seams, ReadFileReadsWholeOrReportsWhy) {
  std::string out = "previous";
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

TEST_F(Seams, TruncatingOpenRefusesWhatIsNotARegularFileWithoutBlocking) {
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

TEST(LittleEndian, LoadsStoresAndBounds) {
  std::string out;
  qm::le::append_u16le(out, 0x0102);
  qm::le::append_u32le(out, 0x03040506);
  qm::le::append_u64le(out, 0x0708090a0b0c0d0eull);
  EXPECT_EQ(out, std::string("\x02\x01\x06\x05\x04\x03\x0e\x0d\x0c\x0b\x0a\x09\x08\x07", 14));
  // Unaligned reads at odd offsets.
  EXPECT_EQ(qm::le::load_u32le(out.data() + 2), 0x03040506u);
  EXPECT_EQ(qm::le::load_u64le(out.data() + 6), 0x0708090a0b0c0d0eull);

  const auto bytes = std::as_bytes(std::span(out.data(), out.size()));
  EXPECT_EQ(qm::le::read_u16le(bytes, 0), 0x0102u);
  EXPECT_EQ(qm::le::read_u64le(bytes, 6), 0x0708090a0b0c0d0eull);
  EXPECT_EQ(qm::le::read_u64le(bytes, 7), std::nullopt);
  EXPECT_EQ(qm::le::read_u16le(bytes, 13), std::nullopt);
  EXPECT_EQ(qm::le::read_u16le(bytes, 14), std::nullopt);
  EXPECT_EQ(qm::le::read_u32le(bytes, SIZE_MAX - 1), std::nullopt);
  EXPECT_FALSE(qm::le::in_bounds(10, 4, SIZE_MAX));

  char buffer[8] = {};
  qm::le::store_u32le(buffer + 1, 0xAABBCCDD);
  EXPECT_EQ(qm::le::load_u32le(buffer + 1), 0xAABBCCDDu);
  EXPECT_EQ(static_cast<unsigned char>(buffer[1]), 0xDD);
}

// Which lines of `data` the prefilter lets through for `needles`.
std::vector<std::string> candidates(std::string_view data, std::vector<std::string> needles) {
  qm::scan::LinePrefilter filter(data, std::move(needles));
  std::vector<std::string> kept;
  qm::for_each_jsonl_line(data, [&](std::string_view line) {
    if (filter.candidate(line)) kept.emplace_back(line);
  });
  return kept;
}

TEST(LinePrefilter, KeepsEveryLineThatCanMatch) {
  const std::string data =
      "{\"a\":\"x\"}\n"
      "{\"a\":\"y\"}\n"
      "{\"a\":\"\\u0078\"}\n"
      "{\"a\":\"xx\"}\n"
      "{\"b\":\"y\",\"c\":\"x\"}\n";
  using V = std::vector<std::string>;
  EXPECT_EQ(candidates(data, {"\"x\""}),
            (V{"{\"a\":\"x\"}", "{\"a\":\"\\u0078\"}", "{\"b\":\"y\",\"c\":\"x\"}"}));
  EXPECT_EQ(candidates(data, {"\"x\"", "\"y\""}),
            (V{"{\"a\":\"x\"}", "{\"a\":\"y\"}", "{\"a\":\"\\u0078\"}", "{\"b\":\"y\",\"c\":\"x\"}"}));
  EXPECT_EQ(candidates(data, {}).size(), 5u);
  EXPECT_EQ(candidates(data, {"\"zz\""}), (V{"{\"a\":\"\\u0078\"}"}));
  EXPECT_EQ(candidates(data, {""}).size(), 5u);
  // The walk that skips between hits gives every line too, empty ones skipped.
  std::vector<std::string> walked;
  qm::scan::LinePrefilter every("\n{\"a\":1}\r\n\n{}", {"\"zz\"", ""});
  every.for_each_candidate([&](std::string_view line) { walked.emplace_back(line); });
  EXPECT_EQ(walked, (V{"{\"a\":1}", "{}"}));
}

TEST(LinePrefilter, BothWalksGiveTheLinesThatHoldANeedleOrABackslash) {
  // Random buffers of short and long lines (CRs, empty lines, no final LF at times)
  // against a plain reference, with needles of every length placed across the blocks
  // the search steps in.
  std::mt19937 rng(77);
  const std::string alphabet = "ab\"xy:,{}";
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> needles;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) {
      std::string needle;
      for (int c = 0, len = 1 + static_cast<int>(rng() % 6); c < len; ++c) {
        needle += alphabet[rng() % alphabet.size()];
      }
      needles.push_back(needle);
    }
    std::string data;
    for (int line = 0, lines = static_cast<int>(rng() % 12); line < lines; ++line) {
      const int len = static_cast<int>(rng() % (rng() % 4 == 0 ? 90 : 12));
      for (int c = 0; c < len; ++c) {
        data += rng() % 25 == 0 ? needles[rng() % needles.size()]
                                : std::string(1, (alphabet + "\\")[rng() % (alphabet.size() + 1)]);
      }
      if (rng() % 5 == 0) data += '\r';
      if (line + 1 < lines || rng() % 2) data += '\n';
    }
    std::vector<std::string> expected;
    qm::for_each_jsonl_line(data, [&](std::string_view line) {
      bool hit = line.find('\\') != std::string_view::npos;
      for (const std::string& needle : needles) hit = hit || line.find(needle) != std::string_view::npos;
      if (hit) expected.emplace_back(line);
    });
    ASSERT_EQ(candidates(data, needles), expected) << data;
    std::vector<std::string> walked;
    qm::scan::LinePrefilter filter(data, needles);
    filter.for_each_candidate([&](std::string_view line) { walked.emplace_back(line); });
    ASSERT_EQ(walked, expected) << data;
  }
}

TEST(LinePrefilter, QuotedNeedleRefusesValuesThatNeedEscapes) {
  EXPECT_EQ(qm::scan::quoted_needle("ada"), "\"ada\"");
  EXPECT_EQ(qm::scan::quoted_needle(""), "\"\"");
  EXPECT_EQ(qm::scan::quoted_needle("a\"b"), std::nullopt);
  EXPECT_EQ(qm::scan::quoted_needle("a\\b"), std::nullopt);
  EXPECT_EQ(qm::scan::quoted_needle("a\nb"), std::nullopt);
}

TEST_F(Seams, ScanFilesKeepsInputOrderAndSkipsUnreadableFiles) {
  std::vector<stdfs::path> files;
  for (int i = 0; i < 50; ++i) {
    const auto p = dir_ / std::to_string(i);
    put(p, std::string(static_cast<std::size_t>(i), 'x'));
    files.push_back(p);
  }
  files.push_back(dir_ / "missing");
  files.push_back(dir_);  // a directory cannot be read
  const std::vector<int> sizes = qm::scan::scan_files<int>(
      files, [](std::string_view bytes) { return static_cast<int>(bytes.size()) + 1; });
  ASSERT_EQ(sizes.size(), 52u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(sizes[static_cast<std::size_t>(i)], i + 1);
  EXPECT_EQ(sizes[50], 0);
  EXPECT_EQ(sizes[51], 0);
}

TEST_F(Seams, ScanFilesOrFailReadsMissingFilesAsEmptyAndFailsOnUnreadableOnes) {
  std::vector<stdfs::path> files;
  for (int i = 0; i < 20; ++i) {
    const auto p = dir_ / std::to_string(i);
    put(p, std::string(static_cast<std::size_t>(i), 'x'));
    files.push_back(p);
  }
  files.push_back(dir_ / "missing");
  const auto size_of = [](std::string_view bytes) { return static_cast<int>(bytes.size()) + 1; };
  qm::Result<std::vector<int>> sizes = qm::scan::scan_files_or_fail<int>(files, size_of);
  ASSERT_TRUE(sizes);
  ASSERT_EQ(sizes->size(), 21u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ((*sizes)[static_cast<std::size_t>(i)], i + 1);
  EXPECT_EQ((*sizes)[20], 1);  // the missing file was seen, as empty

  files.insert(files.begin() + 5, dir_);  // a directory cannot be read
  qm::Result<std::vector<int>> failed = qm::scan::scan_files_or_fail<int>(files, size_of);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), std::strerror(EISDIR));
}

}  // namespace
