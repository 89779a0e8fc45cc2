#include "pkg/platform/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/base/testing/testing.h"

namespace fs = std::filesystem;

TEST(FileLock, SecondOpenInTheSameProcessIsRefusedUntilTheFirstCloses) {
  base::testing::TempDir tmp("file-lock");
  const fs::path& dir = tmp.path();
  const std::string path = (dir / "lock").string();
  int a = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  int b = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(platform::LockFileNoWait(a, platform::FileLockMode::Exclusive).ok());
  auto refused = platform::LockFileNoWait(b, platform::FileLockMode::Exclusive);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message().rfind("lock file: ", 0), 0u) << refused.message();
  EXPECT_FALSE(platform::LockFileNoWait(b, platform::FileLockMode::Shared).ok());

  ::close(a);  // closing ends the lock
  EXPECT_TRUE(platform::LockFileNoWait(b, platform::FileLockMode::Shared).ok());
  int c = ::open(path.c_str(), O_RDWR);
  EXPECT_TRUE(platform::LockFileNoWait(c, platform::FileLockMode::Shared).ok());  // shared locks coexist
  EXPECT_FALSE(platform::LockFileNoWait(c, platform::FileLockMode::Exclusive).ok());
  EXPECT_TRUE(platform::UnlockFile(b).ok());
  EXPECT_TRUE(platform::LockFileNoWait(c, platform::FileLockMode::Exclusive).ok());
  ::close(b);
  ::close(c);
}
