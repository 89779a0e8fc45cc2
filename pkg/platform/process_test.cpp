/*
 * Starts real child processes, mostly small /bin/sh scripts, and checks what the process functions
 * report about them: output, exit status, error text and the reason for a kill. RunCollect and
 * RunContext are judged by their finished result, while the Spawn tests drive the child
 * themselves, taking its stdout pipe, draining it with ReadAll and then calling Wait. The tests
 * depend on Linux's /proc to see sessions, open descriptors and whether a process is gone. Time
 * limits are kept far below the children's sleeps, so a missing kill shows up as a failure.
 */
#include "pkg/platform/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "pkg/base/testing/testing.h"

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
  // exec turns the shell itself into sleep, so there is one process to kill and no second one left
  // holding the output pipe open.
  auto res =
      RunCollect("/bin/sh", {"sh", "-c", "echo started; exec sleep 30"}, Environment(), std::chrono::milliseconds(300));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.error(), ErrCommandTimeout));
  // The message has to carry both the limit and what the child had written before it was killed.
  EXPECT_THAT(res.error().message(), HasSubstr("/bin/sh: killed after 300ms: started"));
  // Ten seconds leaves room for a slow machine yet stays below the 30 second sleep, so passing
  // shows the child was not simply waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(RunCollectTest, AMissingProgramIsASpawnError) {
  auto res = RunCollect("/nonexistent/certutil", {"certutil"}, Environment(), std::chrono::seconds(1));
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().message(), HasSubstr("fork/exec /nonexistent/certutil"));
}

// Reads the pipe to its end.
std::string ReadAll(int fd) {
  // Takes over fd and closes it. The loop ends at end of file, which comes only once every write
  // end of the pipe is closed, or at a read error.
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
    // The pipe is drained before Wait: a child blocked on a full pipe would never exit.
    EXPECT_EQ(ReadAll((*child)->TakeStdout()), c.want) << "stderr_to_stdout=" << c.stderr_to_stdout;
    auto st = (*child)->Wait();
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->Success());
  }
}

// A child started detached: its own session, and none of the caller's
// descriptors beyond the standard three, even those without close-on-exec.
TEST(SpawnTest, NewSessionAndClosedDescriptors) {
  const int inherited = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(inherited, 3);
  for (bool detached : {false, true}) {
    // Field 6 of /proc/PID/stat is the session: in "812 (sh) S 700 812 812" it is the second 812.
    // Splitting at spaces works because the name "sh" has none. The ls looks at the shell's
    // descriptors through $$, not at its own.
    SpawnOptions opts{"/bin/sh", {"sh", "-c", "echo $$ $(cut -d' ' -f6 /proc/$$/stat); ls /proc/$$/fd"}, Environment()};
    opts.pipe_stdout = true;
    opts.new_session = detached;
    opts.close_other_fds = detached;
    auto child = Spawn(opts);
    ASSERT_TRUE(child.ok()) << child.error().message();
    std::istringstream out(ReadAll((*child)->TakeStdout()));
    ASSERT_TRUE((*child)->Wait().ok());
    std::string pid, sid, fd;
    out >> pid >> sid;
    std::set<std::string> fds;
    while (out >> fd) fds.insert(fd);
    // A session leader's session number equals its own pid, so equality is expected just for the
    // detached child.
    EXPECT_EQ(pid == sid, detached) << "pid " << pid << " session " << sid;
    // The run that is not detached is the control: it shows the descriptor really would be
    // inherited if nothing closed it.
    EXPECT_EQ(fds.count(std::to_string(inherited)), detached ? 0u : 1u) << "detached=" << detached;
    EXPECT_EQ(fds.count("0") + fds.count("1") + fds.count("2"), 3u);
  }
  ::close(inherited);
}

TEST(SpawnTest, AFailedStartCarriesItsErrno) {
  base::testing::TempDir dir("spawn-errno");
  const std::string noExec = (dir.path() / "no-exec").string();
  const std::string noProgram = (dir.path() / "no-program").string();
  // The temporary stream is closed at the end of the statement. A file still open for writing
  // could fail to execute with ETXTBSY instead of the expected error.
  std::ofstream(noExec) << "#!/bin/sh\n";
  std::ofstream(noProgram) << "neither a script nor an ELF file\n";
  ::chmod(noExec.c_str(), 0644);
  ::chmod(noProgram.c_str(), 0755);
  // Mode 0644 has no execute bit, hence EACCES; the 0755 text file may be executed but has no
  // format the kernel knows, hence ENOEXEC.
  struct Case {
    std::string path;
    int want;
  } cases[] = {{noExec, EACCES}, {noProgram, ENOEXEC}, {dir.path().string() + "/missing", ENOENT}};
  for (const auto& c : cases) {
    auto child = Spawn({c.path, {c.path}, Environment()});
    ASSERT_FALSE(child.ok()) << c.path;
    EXPECT_EQ(SpawnErrno(child.error()), c.want) << child.error().message();
    EXPECT_THAT(child.error().message(), HasSubstr("fork/exec " + c.path + ": "));
  }
  // An error that did not come from a failed start has no errno to give, which reads as 0.
  EXPECT_EQ(SpawnErrno(base::Error("other")), 0);
}

TEST(RunContextTest, OutputToAFileAndStandardErrorApart) {
  base::testing::TempDir dir;
  std::string path = (dir.path() / "out").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  SpawnOptions opts{"/bin/sh", {"sh", "-c", "echo payload; echo complaint >&2; exit 2"}, Environment()};
  // Standard output goes straight to the file, so res->output must stay empty and only the piped
  // standard error is collected.
  opts.stdout_fd = fd;
  opts.pipe_stderr = true;
  auto res = RunContext(base::Context::Background(), opts);
  ::close(fd);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status.code, 2);
  EXPECT_TRUE(res->killed.ok());
  EXPECT_EQ(res->output, "");
  EXPECT_EQ(res->errors, "complaint\n");
  std::string text = base::testing::ReadFileText(path);
  EXPECT_EQ(text, "payload\n");
}

// The child starts a grandchild that does not share its output: only a
// kill of the whole group at the deadline ends it.
TEST(RunContextTest, DeadlineKillsTheWholeProcessGroup) {
  base::testing::TempDir dir;
  std::string pidFile = (dir.path() / "grandchild").string();
  // With sh -c, the argument after the script becomes $0, here the pid file. The final wait keeps
  // the shell alive until the deadline, so both processes are running when the kill comes.
  SpawnOptions opts{
      "/bin/sh", {"sh", "-c", "sleep 60 >/dev/null 2>&1 & echo $! > \"$0\"; echo begun; wait", pidFile}, Environment()};
  opts.pipe_stdout = true;
  opts.stderr_to_stdout = true;
  opts.new_process_group = true;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto res = RunContext(ctx, opts);
  cancel();
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_TRUE(base::Is(res->killed, ErrCommandTimeout)) << res->killed.message();
  EXPECT_TRUE(res->status.signaled);
  EXPECT_EQ(res->output, "begun\n");
  std::ifstream in(pidFile);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // The killed grandchild is reaped by init; until then it may linger as
  // a zombie, which signal 0 still reaches, so wait for it to go.
  EXPECT_TRUE(base::testing::WaitUntil([&] {
    // Once the process is gone the file cannot be opened and line stays empty; a zombie reads like
    // "4242 (sleep) Z 1 ...".
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string line;
    std::getline(stat, line);
    return line.empty() || line.find(") Z ") != std::string::npos;
  }));
}

TEST(RunContextTest, CancelKillsWithTheContextsError) {
  SpawnOptions opts{"/bin/sh", {"sh", "-c", "exec sleep 60"}, Environment()};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context has already ended when RunContext is called. The call itself must still succeed,
  // with the cancellation reported in killed.
  cancel();
  auto res = RunContext(ctx, opts);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_TRUE(base::Is(res->killed, base::ErrCanceled)) << res->killed.message();
  EXPECT_FALSE(base::Is(res->killed, ErrCommandTimeout));
}

}  // namespace
}  // namespace platform
