/*
 * Takes locks on one file through several separate opens, which act as rival holders inside a
 * single process. The first test follows refusal, release by close and the mix of shared and
 * exclusive modes without waiting. The second puts an exclusive request on another thread and
 * checks that it stays blocked until both shared holders are gone.
 */
#include "pkg/platform/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "pkg/base/testing/testing.h"

namespace fs = std::filesystem;

TEST(FileLock, SecondOpenInTheSameProcessIsRefusedUntilTheFirstCloses) {
  base::testing::TempDir tmp("file-lock");
  const fs::path& dir = tmp.path();
  const std::string path = (dir / "lock").string();
  int a = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  // Must be a second open and not a dup, because duplicated descriptors share one open file
  // description and so one lock.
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
  // The shared lock of b still stands in the way of an exclusive one.
  EXPECT_FALSE(platform::LockFileNoWait(c, platform::FileLockMode::Exclusive).ok());
  EXPECT_TRUE(platform::UnlockFile(b).ok());
  EXPECT_TRUE(platform::LockFileNoWait(c, platform::FileLockMode::Exclusive).ok());
  ::close(b);
  ::close(c);
}

TEST(FileLock, WaitingFormWaitsForTheExcludingHolder) {
  base::testing::TempDir tmp("file-lock");
  const std::string path = (tmp.path() / "lock").string();
  int a = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  int b = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  int c = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(platform::LockFileWait(a, platform::FileLockMode::Shared).ok());
  ASSERT_TRUE(platform::LockFileWait(b, platform::FileLockMode::Shared).ok()) << "shared locks do not wait";
  // The call blocks, so it needs its own thread; the test thread goes on to release the locks.
  auto exclusive =
      std::async(std::launch::async, [c] { return platform::LockFileWait(c, platform::FileLockMode::Exclusive); });
  // A timeout is the wanted result: a shared lock is still held, so a slow machine cannot make
  // this check fail.
  EXPECT_EQ(exclusive.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(platform::UnlockFile(a).ok());
  EXPECT_EQ(exclusive.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "one holder is left";
  ::close(b);
  // The 20 seconds are only an upper bound; the wait ends as soon as the lock is granted.
  ASSERT_EQ(exclusive.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(exclusive.get().ok());
  // The exclusive lock belongs to the open file behind c, so it outlasts the thread that took it.
  EXPECT_FALSE(platform::LockFileNoWait(a, platform::FileLockMode::Shared).ok());
  ::close(a);
  ::close(c);
}
