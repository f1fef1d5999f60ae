// The messages that name the file an open failed on.
#include "store/open_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "store_dir.h"

namespace {

namespace stdfs = std::filesystem;
using qm::testing::StorageDir;
using Strs = std::vector<std::string>;

// Each wrapper gets the same failed open, of a file under a directory that does not exist, so the
// cause is ENOENT. The error's display shows only the wrapper's message, while its chain holds the
// cause first and then that message.
TEST_F(StorageDir, ContextWrappersNameThePathAndKeepTheCause) {
  using Wrap = qm::Result<qm::fs::File> (*)(qm::Result<qm::fs::File>, const stdfs::path&);
  const auto path = dir_ / "missing dir" / "index.bin";
  struct Case {
    Wrap wrap;
    std::string expected;
  } cases[] = {
      {qm::storage::open_for_write_context, "opening " + path.string() + " for write"},
      {qm::storage::open_context, "opening " + path.string()},
      {qm::storage::open_for_append_context, "opening " + path.string() + " for append"},
      {qm::storage::create_context, "creating " + path.string()},
      {qm::storage::open_shard_context, "opening shard " + path.string()},
  };
  for (const auto& c : cases) {
    // The open is made fresh for each case so every wrapper receives its own failed result.
    auto r = c.wrap(qm::fs::open_read(path), path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.expected);
    EXPECT_EQ(r.error().chain(), (Strs{std::strerror(ENOENT), c.expected}));
    // A successful open passes through unchanged.
    put(dir_ / "ok", "x");
    auto ok = qm::fs::open_read(dir_ / "ok");
    // The descriptor is read before the result is moved in, so the check shows the wrapper hands
    // back the same open file.
    const int fd = ok->fd();
    auto passed = c.wrap(std::move(ok), dir_ / "ok");
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->fd(), fd);
  }
}

}  // namespace
