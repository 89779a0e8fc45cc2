/*
 * Checks which failures count as a held file and how the retry loop reacts to them. Script stands
 * in for the file system and the clock: its seams return planned results and record the waits, so
 * the tests neither sleep nor open a real file. The retry cases cover success after two failures,
 * giving up, a failure that is not retried and a cancelled context.
 */
#include "ombrel-core/simple/locked_file.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "ombrel-core/fsutil/os_error.h"

namespace ombrel::simple {
namespace {

using namespace std::chrono_literals;

TEST(LockedFileTest, ClassifiesFailures) {
  struct Case {
    const char* name;
    base::Status err;
    bool want;
  };
  // The two rows with code 5 differ only in their text, which shows that the message decides once
  // the number is not a lock number.
  const std::vector<Case> cases = {
      {"none", base::OkStatus(), false},
      {"sharing violation", WinPathError("open", "/a", 32, "access denied"), true},
      {"lock violation", base::Errorf("read: %w", WinPathError("read", "/a", 33, "x")), true},
      {"other win code, lock text", WinPathError("open", "/a", 5, "The file is being used by another process"), true},
      {"other win code", WinPathError("open", "/a", 5, "Access is denied"), false},
      {"text file busy", fsutil::PathError("open", "/bin/x", ETXTBSY), true},
      {"missing file", fsutil::PathError("open", "/nope", ENOENT), false},
      {"wrapped text", base::Error("hash+encrypt a: open: SHARING VIOLATION"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(isFileLockedError(c.err), c.want) << c.name;
}

struct Script {
  int lockedFailures = 0;
  int calls = 0;
  std::vector<base::Duration> waits;
  bool waitOK = true;
  // The lambdas capture this, so the Script must outlive the seams and stay in place.
  FileOpenSeams seams() {
    FileOpenSeams s;
    s.open = [this](const std::string& p) -> base::Result<int> {
      // With lockedFailures 2, the first two calls fail as locked and the third returns 42. With
      // -1 this condition never holds, and the next line reports a missing file instead.
      if (calls++ < lockedFailures) return WinPathError("open", p, 32, "sharing violation");
      if (lockedFailures < 0) return fsutil::PathError("open", p, ENOENT);
      return 42;
    };
    s.wait = [this](const base::Context&, base::Duration d) {
      waits.push_back(d);
      return waitOK;
    };
    return s;
  }
};

TEST(LockedFileTest, RetriesOnlyLockFailuresWithGrowingWaits) {
  auto ctx = base::Context::Background();
  {
    Script s;
    s.lockedFailures = 2;
    auto fd = openFileWithRetry(ctx, "/f", s.seams());
    ASSERT_TRUE(fd.ok());
    EXPECT_EQ(*fd, 42);
    EXPECT_EQ(s.waits, (std::vector<base::Duration>{200ms, 500ms}));
  }
  {
    Script s;
    s.lockedFailures = 10;
    auto fd = openFileWithRetry(ctx, "/f", s.seams());
    ASSERT_FALSE(fd.ok());
    EXPECT_TRUE(isFileLockedError(fd.error()));
    EXPECT_EQ(s.calls, 4);
    EXPECT_EQ(s.waits.size(), 3u);
  }
  {
    Script s;
    s.lockedFailures = -1;
    auto fd = openFileWithRetry(ctx, "/f", s.seams());
    ASSERT_FALSE(fd.ok());
    EXPECT_TRUE(fsutil::IsNotExist(fd.error()));
    EXPECT_TRUE(s.waits.empty());
  }
  {
    auto [c, cancel] = base::WithCancel(ctx);
    cancel();
    Script s;
    s.lockedFailures = 10;
    // Refusing the wait ends the loop, but the error returned is the context's own, so the context
    // has to be cancelled as well.
    s.waitOK = false;
    auto fd = openFileWithRetry(c, "/f", s.seams());
    ASSERT_FALSE(fd.ok());
    EXPECT_TRUE(base::Is(fd.error(), base::ErrCanceled));
    EXPECT_EQ(s.calls, 1);
  }
}

}  // namespace
}  // namespace ombrel::simple
