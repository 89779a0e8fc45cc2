// The > 4 GiB archive: ZIP64 sizes in the local and central headers and a
// ZIP64 offset for the entry after it. Slow and large (about 4.1 GiB on
// disk, removed at the end): runs only with TARNEL_SLOW_TESTS=1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pkg/api/zipstream/testing/zip_test_util.h"
#include "pkg/api/zipstream/zipstream.h"
#include "pkg/base/testing/testing.h"

namespace tarnel::api::zipstream {
namespace {

TEST(ZipStreamSlow, ArchiveAbove4GiB) {
  if (std::getenv("TARNEL_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set TARNEL_SLOW_TESTS=1 to run";
  base::testing::TempDir dir("zipstream-big");
  const std::string path = (dir.path() / "big.zip").string();
  constexpr uint64_t kBig = (uint64_t{4} << 30) + 12345;
  const std::string block(1 << 20, 'z');
  uint32_t crc = 0;
  for (uint64_t left = kBig; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    crc = Crc32(std::string_view(block).substr(0, n), crc);
    left -= n;
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    Writer zw(testing::FileSink(out));
    ASSERT_TRUE(zw.AddDir("big").ok());
    ASSERT_TRUE(zw.BeginFile("big/z.bin", kBig, crc).ok());
    for (uint64_t left = kBig; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      ASSERT_TRUE(zw.Write(std::string_view(block).substr(0, n)).ok());
      left -= n;
    }
    ASSERT_TRUE(zw.AddFile("big/after.txt", "after").ok());
    ASSERT_TRUE(zw.Close().ok());
  }
  auto t = testing::RunShell("unzip -tqq '" + path + "'");
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_EQ(testing::RunShell("unzip -p '" + path + "' big/after.txt").out, "after");
  std::vector<std::string> want = {"big/", "big/z.bin", "big/after.txt"};
  EXPECT_EQ(testing::Names(path), want);
}

}  // namespace
}  // namespace tarnel::api::zipstream
