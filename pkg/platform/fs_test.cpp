/*
 * Checks MkdirAll in temporary folders: the mode of each created level, repeated calls and odd
 * spellings of the path, and the two messages given when a file is in the way.
 */
#include "pkg/platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/testing.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(MkdirAllTest, CreatesEveryMissingFolderWithTheMode) {
  base::testing::TempDir dir;
  const fs::path root = dir.path();
  const std::string path = (root / "a/b/c").string();
  ASSERT_TRUE(MkdirAll(path, 0700).ok());
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root / sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
    // 0700 has no group or other bits, so the usual umask leaves it unchanged.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  // Again, and with a trailing slash: the folders exist, nothing to do.
  EXPECT_TRUE(MkdirAll(path, 0700).ok());
  EXPECT_TRUE(MkdirAll(path + "/", 0700).ok());
  EXPECT_TRUE(MkdirAll("", 0700).ok());
}

TEST(MkdirAllTest, AFileInTheWayFails) {
  base::testing::TempDir dir;
  const fs::path root = dir.path();
  std::ofstream(root / "file") << "x";
  struct Case {
    std::string path;
    std::string want;
  };
  const std::string file = (root / "file").string();
  // In the first case mkdir says EEXIST and the final stat check words the error; in the second
  // mkdir itself fails with ENOTDIR, hence the capital N of strerror.
  for (const Case& c : {Case{file, "mkdir " + file + ": not a directory"},
                        Case{file + "/sub", "mkdir " + file + "/sub: Not a directory"}}) {
    auto st = MkdirAll(c.path, 0755);
    ASSERT_FALSE(st.ok()) << c.path;
    EXPECT_EQ(st.message(), c.want);
  }
}

}  // namespace
}  // namespace platform
