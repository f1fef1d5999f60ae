// The show queries that hand their records over file by file while the scan goes on:
// the parts come in listing order and hold exactly the records of the collected list,
// and a sink that refuses a part ends the hand-over.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "index/show_internal.h"
#include "store/layout.h"
#include "temp_dir.h"

namespace qm::show {
namespace {

class ShowStreamTest : public qm::testing::TempDirTest {
 protected:
  // 40 document-index files of 300 lines; every third line names `kWanted`.
  void SetUp() override {
    TempDirTest::SetUp();
    const std::filesystem::path layer = dir_ / ".qm" / "document-index";
    std::filesystem::create_directories(layer);
    for (int f = 0; f < 40; ++f) {
      std::string bytes;
      for (int i = 0; i < 300; ++i) {
        bytes += "{\"file\":\"f";
        bytes += std::to_string(f);
        bytes += "\",\"line_hash\":\"";
        bytes += std::to_string(i);
        bytes += "\",\"revoked\":false,\"sources\":[\"";
        bytes += i % 3 == 0 ? kWanted : std::string("other");
        bytes += "\"]}\n";
      }
      // Names of two hexadecimal digits and others: the scans read every regular file.
      const char hex[] = {'0', "0123456789abcdef"[f % 16], '\0'};
      put(layer / (f < 16 ? std::string(hex) : "shard-" + std::to_string(f)), bytes);
    }
  }
  const std::string kWanted = std::string(64, 'c');
};

TEST_F(ShowStreamTest, PartsComeInListingOrderAndMakeTheCollectedList) {
  Result<std::vector<DocumentRecord>> whole = show_by_section(dir_, kWanted);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 40u * 100u);
  std::vector<DocumentRecord> joined;
  int parts = 0;
  Result<bool> run = show_by_section(dir_, kWanted, [&](const DocumentBlock& part) {
    ++parts;
    for (std::size_t i = 0; i < part.size(); ++i) joined.push_back(part.record(i));
    return true;
  });
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(*run);
  EXPECT_EQ(parts, 40);
  EXPECT_EQ(joined, *whole);
}

TEST_F(ShowStreamTest, ARefusedPartEndsTheHandOver) {
  int parts = 0;
  Result<bool> run = show_by_section(dir_, kWanted, [&](const DocumentBlock&) {
    ++parts;
    return parts < 3;
  });
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(*run);
  EXPECT_EQ(parts, 3);
}

TEST_F(ShowStreamTest, NoMatchingHashTakesOnlyEmptyParts) {
  std::size_t records = 0;
  Result<bool> run = show_by_license(dir_, "MIT", [&](const DocumentBlock& part) {
    records += part.size();
    return true;
  });
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(*run);
  EXPECT_EQ(records, 0u);
}

}  // namespace
}  // namespace qm::show
