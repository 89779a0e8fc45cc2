#include "pkg/platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

namespace platform {
namespace {

using ::testing::HasSubstr;

TEST(RunCollectTest, CollectsBothStreamsInTheOrderWrittenAndTheExitCode) {
  auto res = RunCollect("/bin/sh", {"sh", "-c", "echo to-out; echo to-err >&2; echo again; exit 3"}, Environment(),
                        std::chrono::seconds(10));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_TRUE(res->status.exited);
  EXPECT_EQ(res->status.code, 3);
  // One pipe for both streams keeps them interleaved as written.
  EXPECT_EQ(res->output, "to-out\nto-err\nagain\n");
}

TEST(RunCollectTest, KillsARunThatOutlivesItsLimit) {
  auto start = std::chrono::steady_clock::now();
  auto res =
      RunCollect("/bin/sh", {"sh", "-c", "echo started; exec sleep 30"}, Environment(), std::chrono::milliseconds(300));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.error(), ErrCommandTimeout));
  EXPECT_THAT(res.error().message(), HasSubstr("/bin/sh: killed after 300ms: started"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(RunCollectTest, AMissingProgramIsASpawnError) {
  auto res = RunCollect("/nonexistent/certutil", {"certutil"}, Environment(), std::chrono::seconds(1));
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().message(), HasSubstr("fork/exec /nonexistent/certutil"));
}

// Reads the pipe to its end.
std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(SpawnTest, StandardErrorJoinsThePipeOnlyWhenAsked) {
  struct Case {
    bool stderr_to_stdout;
    std::string want;
  };
  for (const Case& c : {Case{false, "out\n"}, Case{true, "out\nerr\n"}}) {
    SpawnOptions opts{"/bin/sh", {"sh", "-c", "echo out; echo err >&2"}, Environment()};
    opts.pipe_stdout = true;
    opts.stderr_to_stdout = c.stderr_to_stdout;
    auto child = Spawn(opts);
    ASSERT_TRUE(child.ok()) << child.error().message();
    EXPECT_EQ(ReadAll((*child)->TakeStdout()), c.want) << "stderr_to_stdout=" << c.stderr_to_stdout;
    auto st = (*child)->Wait();
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->Success());
  }
}

}  // namespace
}  // namespace platform
