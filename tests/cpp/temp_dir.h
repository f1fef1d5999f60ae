// A fresh directory for each test, removed afterwards, and the two file helpers the
// tests of file-handling code share.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace qm::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (base() / "qm_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  // Where the directory is made; a fixture may prefer another place.
  virtual std::filesystem::path base() const { return std::filesystem::temp_directory_path(); }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The whole content of a file; empty when it cannot be read.
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Creates or truncates a file holding exactly `bytes`.
  static void put(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  std::filesystem::path dir_;
};

}  // namespace qm::testing
