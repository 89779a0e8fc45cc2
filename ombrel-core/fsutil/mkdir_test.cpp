#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "ombrel-core/fsutil/os_error.h"
#include "pkg/base/testing/testing.h"

namespace ombrel::fsutil {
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
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  // Again, and with a trailing slash: the folders exist, nothing to do.
  EXPECT_TRUE(MkdirAll(path, 0700).ok());
  EXPECT_TRUE(MkdirAll(path + "/", 0700).ok());
  EXPECT_TRUE(MkdirAll("", 0700).ok());
}

// The texts are the ones start-up prints after "failed to create data
// directory: "; the errno stays readable for the callers that sort errors.
TEST(MkdirAllTest, AFileInTheWayFailsNamingTheFolderThatCouldNotBeMade) {
  base::testing::TempDir dir;
  const fs::path root = dir.path();
  std::ofstream(root / "file") << "x";
  struct Case {
    std::string path;
    std::string want;
  };
  const std::string file = (root / "file").string();
  for (const Case& c : {Case{file, "mkdir " + file + ": not a directory"},
                        Case{file + "/sub", "mkdir " + file + "/sub: Not a directory"},
                        Case{file + "/sub/deeper", "mkdir " + file + "/sub: Not a directory"}}) {
    auto st = MkdirAll(c.path, 0755);
    ASSERT_FALSE(st.ok()) << c.path;
    EXPECT_EQ(st.message(), c.want);
    EXPECT_EQ(ErrnoOf(st.error()), ENOTDIR) << c.path;
  }
}

TEST(MkdirAllTest, AFolderThatCannotBeMadeCarriesItsErrno) {
  base::testing::TempDir dir;
  // A name longer than any folder name may be.
  const std::string path = (dir.path() / std::string(300, 'n') / "x").string();
  auto st = MkdirAll(path, 0755);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "mkdir " + (dir.path() / std::string(300, 'n')).string() + ": File name too long");
  EXPECT_EQ(ErrnoOf(st.error()), ENAMETOOLONG);
}

}  // namespace
}  // namespace ombrel::fsutil
