// Child processes, signal notifiers and the crash report, run for real.
#include <gtest/gtest.h>
#include <signal.h>

#include "pkg/bootstrap/testing/test_util.h"
#include "pkg/platform/process.h"
#include "pkg/platform/signal.h"

namespace tarnel::bootstrap {
namespace {

using testing::FileExists;
using testing::ReadFile;
using testing::WaitUntil;
using namespace std::chrono_literals;

std::unique_ptr<platform::ChildProcess> StartChild(const std::string& dir, const std::string& script,
                                                   bool pipe = false) {
  auto env = platform::WithEnv(platform::Environment(), {"TEST_CHILD_DIR=" + dir, "TEST_CHILD_SCRIPT=" + script});
  auto c = platform::Spawn({TEST_CHILD_PATH, {TEST_CHILD_PATH}, env, pipe});
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
  return c.ok() ? std::move(*c) : nullptr;
}

// Gone, or a zombie nobody reaps (the test process is not its parent).
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(ChildProcess, ExitStatusAndSignalAfterTheEnd) {
  base::testing::TempDir tmp("bootstrap-test");
  const std::string dir = tmp.path().string();
  auto c = StartChild(dir, "exit:3");
  ASSERT_TRUE(c);
  auto st = c->Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->String(), "exit status 3");
  EXPECT_FALSE(st->Success());
  // Waiting again gives the same status; signalling a reaped child is a no-op.
  EXPECT_EQ(c->Wait()->code, 3);
  EXPECT_TRUE(c->Signal(SIGKILL).ok());

  auto k = StartChild(dir, "crash");
  ASSERT_TRUE(k);
  auto ks = k->Wait();
  ASSERT_TRUE(ks.ok());
  EXPECT_TRUE(ks->signaled);
  EXPECT_EQ(ks->String(), "signal: killed");
}

TEST(ChildProcess, StandardOutputOnAPipe) {
  base::testing::TempDir tmp("bootstrap-test");
  const std::string dir = tmp.path().string();
  ::setenv("TEST_URL", "http://127.0.0.1:7", 1);
  auto c = StartChild(dir, "url", true);
  ::unsetenv("TEST_URL");
  ASSERT_TRUE(c);
  int fd = c->TakeStdout();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(c->TakeStdout(), -1);
  std::string out;
  char buf[256];
  while (out.find("Web UI") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(out.find("  API: http://127.0.0.1:7\n  Web UI: http://127.0.0.1:7\n"), std::string::npos) << out;
  ASSERT_TRUE(c->Signal(SIGTERM).ok());
  auto st = c->Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->Success());
  // The pipe ends with the child.
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0);
  ::close(fd);
}

TEST(ChildProcess, SpawnFailure) {
  auto c = platform::Spawn({"/nonexistent/program", {"x"}, {}, true});
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("/nonexistent/program"), std::string::npos);
}

TEST(ChildProcess, BoundChildDoesNotOutliveItsParent) {
  base::testing::TempDir tmp("bootstrap-test");
  const std::string dir = tmp.path().string();
  auto parent = StartChild(dir, "parent");
  ASSERT_TRUE(parent);
  // The parent records the grandchild's pid once its start returned, which
  // may be after the grandchild is ready.
  ASSERT_TRUE(WaitUntil([&] { return FileExists(dir + "/bound-ready") && FileExists(dir + "/grandchild.pid"); }));
  pid_t grandchild = static_cast<pid_t>(std::atoll(ReadFile(dir + "/grandchild.pid").c_str()));
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(Gone(grandchild));
  // The parent dies without any chance to clean up.
  ASSERT_TRUE(parent->Signal(SIGKILL).ok());
  ASSERT_TRUE(parent->Wait().ok());
  // The child gets the termination signal and runs its own orderly end.
  EXPECT_TRUE(WaitUntil([&] { return FileExists(dir + "/bound-term"); })) << "child was not told";
  EXPECT_TRUE(WaitUntil([&] { return Gone(grandchild); }));
}

TEST(ChildProcess, CrashReportHoldsEveryThreadsStack) {
  base::testing::TempDir tmp("bootstrap-test");
  const std::string dir = tmp.path().string();
  // The sanitizers of a test build would take the fault for themselves.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "handle_segv=0:handle_abort=0").c_str(), 1);
  auto c = StartChild(dir, "crashlog");
  ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
  ASSERT_TRUE(c);
  auto st = c->Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->signaled) << st->String();
  EXPECT_EQ(st->signal, SIGSEGV);
  std::string report = ReadFile(dir + "/crash.log");
  EXPECT_NE(report.find("==== fatal signal SIGSEGV (segmentation violation) at "), std::string::npos) << report;
  EXPECT_NE(report.find("fault address: 0x10\n"), std::string::npos) << report;
  EXPECT_NE(report.find(" (crashed):\n"), std::string::npos) << report;
  // The crashed thread and the second thread, each with frames.
  size_t threads = 0;
  for (size_t p = 0; (p = report.find("\nthread ", p)) != std::string::npos; ++p) ++threads;
  EXPECT_EQ(threads, 2u) << report;
  EXPECT_NE(report.find("bootstrap_test_child"), std::string::npos) << report;
  EXPECT_NE(report.find("==== end of report\n"), std::string::npos) << report;
}

TEST(SignalNotifier, QueueOfOneAndPreviousActionRestored) {
  static std::atomic<int> old_handler_calls{0};
  old_handler_calls = 0;  // a repeated run starts from nothing
  struct sigaction sa {};
  sa.sa_handler = [](int) { old_handler_calls++; };
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGUSR2, &sa, &saved), 0);
  {
    auto a = platform::NotifySignals({SIGUSR2});
    auto b = platform::NotifySignals({SIGUSR2, SIGUSR1});
    auto sync = platform::NotifySignals({SIGUSR1});
    ASSERT_TRUE(a.ok() && b.ok() && sync.ok());
    auto ctx = base::Context::Background();
    EXPECT_EQ((*a)->WaitFor(ctx, 20ms), std::nullopt);
    ::kill(::getpid(), SIGUSR2);
    ::kill(::getpid(), SIGUSR1);
    // Signals are handed out in order: once `sync` has SIGUSR1, every
    // notifier has been offered both.
    EXPECT_EQ((*sync)->WaitFor(ctx, 20s), SIGUSR1);
    // Every notifier sees the signal; b keeps only the first one pending.
    EXPECT_EQ((*a)->WaitFor(ctx, 20s), SIGUSR2);
    EXPECT_EQ((*b)->WaitFor(ctx, 20s), SIGUSR2);
    EXPECT_EQ((*b)->WaitFor(ctx, 50ms), std::nullopt);
    auto [cctx, cancel] = base::WithCancel(ctx);
    cancel();
    EXPECT_EQ((*a)->Wait(cctx), std::nullopt);
    EXPECT_EQ(old_handler_calls.load(), 0);
  }
  ::kill(::getpid(), SIGUSR2);
  EXPECT_TRUE(WaitUntil([] { return old_handler_calls.load() == 1; }));
  ::sigaction(SIGUSR2, &saved, nullptr);
  EXPECT_EQ(platform::SignalName(SIGTERM), "terminated");
  EXPECT_EQ(platform::SignalName(SIGINT), "interrupt");
}

}  // namespace
}  // namespace tarnel::bootstrap
