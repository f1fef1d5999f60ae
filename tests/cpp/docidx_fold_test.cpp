/*
 * Checks how a host's docidx file is folded into the document-index shards while the host may
 * still be appending to it. `fold_new` merges the complete records present at the time it is
 * called. `settle_and_delete` then merges whatever arrived since and reports whether it removed
 * the file; it keeps a file that shrank and passes over one that vanished. The shard expectations
 * show records landing in the shard named by the first two characters of `line_hash`. `merged()`
 * counts the records folded so far. A last check pins down which names `is_docidx_name` accepts.
 */
#include "maintain/docidx_fold.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
using qm::docidx_fold::DocidxFile;
using qm::docidx_fold::DocidxFolder;

// A root with .qm/document-index and one docidx. file that the host "appends" to
// between the fold and the deletion, the moment a running host would.
class DocidxFold : public qm::testing::TempDirTest {
 protected:
  // Only the path is set here; the docidx file itself comes into being on the first `append`.
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = dir_;
    stdfs::create_directories(root_ / ".qm" / "document-index");
    file_.path = root_ / ".qm" / "docidx.host";
  }

  // Each call opens, appends and closes on its own, as a separate writer would, so the folder sees
  // the growth only through the file.
  void append(std::string_view bytes) {
    std::ofstream out(file_.path, std::ios::binary | std::ios::app);
    out << bytes;
  }
  // A shard that was never written reads as an empty string, because the failed stream yields no
  // characters.
  std::string shard(std::string_view name) {
    std::ifstream in(root_ / ".qm" / "document-index" / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  stdfs::path root_;
  DocidxFile file_;
};

// `ab1` is folded by `fold_new`; `ab2` and `cd3` come after that read, and the expected total of 3
// shows they are still merged before the file goes.
TEST_F(DocidxFold, RecordsAppendedAfterTheReadAreFoldedBeforeTheDelete) {
  append("{\"line_hash\":\"ab1\"}\n");
  DocidxFolder folder(root_);
  ASSERT_TRUE(folder.fold_new(file_));
  append("{\"line_hash\":\"ab2\"}\n{\"line_hash\":\"cd3\"}\n");
  auto deleted = folder.settle_and_delete(file_);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(stdfs::exists(file_.path));
  EXPECT_EQ(folder.merged(), 3u);
  EXPECT_EQ(shard("ab"), "{\"line_hash\":\"ab1\"}\n{\"line_hash\":\"ab2\"}\n");
  EXPECT_EQ(shard("cd"), "{\"line_hash\":\"cd3\"}\n");
}

// The unfinished second record is not counted at `fold_new` (merged stays 1). Once its line feed
// arrives it is read whole, and the shard holds it with its members in sorted order.
TEST_F(DocidxFold, AHalfWrittenLastLineIsReadAgainWholeOnceItIsDone) {
  append("{\"line_hash\":\"ab1\"}\n{\"line_hash\":\"ab");
  DocidxFolder folder(root_);
  ASSERT_TRUE(folder.fold_new(file_));
  EXPECT_EQ(folder.merged(), 1u);
  append("2\",\"file\":\"f\"}\n");
  auto deleted = folder.settle_and_delete(file_);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(folder.merged(), 2u);
  EXPECT_EQ(shard("ab"), "{\"line_hash\":\"ab1\"}\n{\"file\":\"f\",\"line_hash\":\"ab2\"}\n");
}

// A complete record with no line feed is folded at once. The later line feed must not make it
// count again, so the shard holds `ab1` exactly once.
TEST_F(DocidxFold, AFinishedLastLineWithoutLineFeedIsFoldedOnce) {
  append("{\"line_hash\":\"ab1\"}");
  DocidxFolder folder(root_);
  ASSERT_TRUE(folder.fold_new(file_));
  append("\n{\"line_hash\":\"ab2\"}\n");
  ASSERT_TRUE(folder.settle_and_delete(file_));
  EXPECT_EQ(folder.merged(), 2u);
  EXPECT_EQ(shard("ab"), "{\"line_hash\":\"ab1\"}\n{\"line_hash\":\"ab2\"}\n");
}

// A tail that never becomes parseable does not hold the file back: it is deleted, and merged stays
// at the one good record.
TEST_F(DocidxFold, AnUnparsableTailThatNeverGrowsGoesWithTheFile) {
  append("{\"line_hash\":\"ab1\"}\n{broken");
  DocidxFolder folder(root_);
  ASSERT_TRUE(folder.fold_new(file_));
  auto deleted = folder.settle_and_delete(file_);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(folder.merged(), 1u);
}

TEST_F(DocidxFold, AFileThatShrankIsKept) {
  append("{\"line_hash\":\"ab1\"}\n{\"line_hash\":\"ab2\"}\n");
  DocidxFolder folder(root_);
  ASSERT_TRUE(folder.fold_new(file_));
  // Cut to 5 bytes, below what `fold_new` already read, so settling must keep the file rather than
  // delete it.
  stdfs::resize_file(file_.path, 5);
  auto deleted = folder.settle_and_delete(file_);
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
  EXPECT_TRUE(stdfs::exists(file_.path));
}

// The shrink to zero is seen by the second `fold_new`. Even after the file grows past its old
// size, it is kept and the three `cd` records are not merged (merged stays 2).
TEST_F(DocidxFold, AFileThatShrankAndGrewAgainIsKept) {
  append("{\"line_hash\":\"ab1\"}\n{\"line_hash\":\"ab2\"}\n");
  DocidxFolder folder(root_);
  ASSERT_TRUE(folder.fold_new(file_));
  stdfs::resize_file(file_.path, 0);
  ASSERT_TRUE(folder.fold_new(file_));
  append("{\"line_hash\":\"cd1\"}\n{\"line_hash\":\"cd2\"}\n{\"line_hash\":\"cd3\"}\n");
  auto deleted = folder.settle_and_delete(file_);
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
  EXPECT_EQ(folder.merged(), 2u);
}

// A file gone before settling yields a successful result holding false, not an error.
TEST_F(DocidxFold, AVanishedFileIsPassedOver) {
  append("{\"line_hash\":\"ab1\"}\n");
  DocidxFolder folder(root_);
  ASSERT_TRUE(folder.fold_new(file_));
  stdfs::remove(file_.path);
  auto deleted = folder.settle_and_delete(file_);
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
}

// The two lists fix, case by case, which names count as docidx files; the `<<` prints the name
// that broke the rule.
TEST(DocidxName, Rule) {
  for (std::string_view taken :
       {"docidx.", "docidx.7", "docidx.zz", "docidx.a1.json", "docidx.g1", "docidx.abc"}) {
    EXPECT_TRUE(qm::docidx_fold::is_docidx_name(taken)) << taken;
  }
  for (std::string_view left : {"docidx.a1", "docidx.3F", "docidx.00", "docidx", "xdocidx.1"}) {
    EXPECT_FALSE(qm::docidx_fold::is_docidx_name(left)) << left;
  }
}

}  // namespace
