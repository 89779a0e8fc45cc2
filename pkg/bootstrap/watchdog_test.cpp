// The watchdog loop and parent, run against a real child program
// (test_child.cpp) with shortened time constants.
#include "pkg/bootstrap/watchdog.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "pkg/bootstrap/testing/test_util.h"

namespace tarnel::bootstrap {
namespace {

using testing::FileExists;
using testing::LogCapture;
using testing::ReadFile;
using testing::WaitUntil;
using testing::WriteFile;
using Kind = WatchdogOutcome::Kind;
using namespace std::chrono_literals;

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    // A test that runs several cases calls SetUp once per case: each case
    // gets its own folder, all removed when the test ends.
    tmps_.push_back(std::make_unique<base::testing::TempDir>("bootstrap-test"));
    dir_ = tmps_.back()->path().string();
    log_.Clear();
    setServerURL("");
    // Detached readers, pollers and browser tasks of a test's children may
    // outlive the test: what they report to is shared, never a dangling
    // fixture.
    opts_.debug_log = [keep = log_holder_](const std::string& l) { keep->Sink()(l); };
    opts_.url_file = dir_ + "/server-url.txt";
    opts_.url_wait = 300ms;
    opts_.url_poll_interval = 20ms;
    opts_.url_poll_tries = 10;
    opts_.child_shutdown_grace = 2s;
    rec_ = std::make_shared<Record>();
    opts_.open_browser = [rec = rec_](const std::string& url) {
      std::lock_guard<std::mutex> lk(rec->mu);
      rec->opened.push_back(url);
    };
    opts_.write_report = [rec = rec_](const std::string& d) {
      std::lock_guard<std::mutex> lk(rec->mu);
      rec->reports.push_back(d);
    };
    opts_.exit_process = [](int) {};
    state_.MarkTrayReady();
  }

  std::vector<std::string> Env(const std::string& script) {
    return childEnvironment(platform::WithEnv(platform::Environment(),
                                              {"TEST_CHILD_DIR=" + dir_, "TEST_CHILD_SCRIPT=" + script,
                                               "TEST_URL=http://127.0.0.1:4242", "TEST_URL_FILE=" + opts_.url_file}),
                            4711);
  }

  // The parent takes its child's environment from the process's own.
  void SetTestEnv(const std::string& script) {
    ::setenv("TEST_CHILD_DIR", dir_.c_str(), 1);
    ::setenv("TEST_CHILD_SCRIPT", script.c_str(), 1);
    ::setenv("TEST_URL", "http://127.0.0.1:4242", 1);
    ::setenv("TEST_URL_FILE", opts_.url_file.c_str(), 1);
  }
  void UnsetTestEnv() {
    for (const char* n : {"TEST_CHILD_DIR", "TEST_CHILD_SCRIPT", "TEST_URL", "TEST_URL_FILE"}) ::unsetenv(n);
  }

  // Runs the loop on its own thread; the test may act while it runs.
  std::future<WatchdogOutcome> Start(const std::string& script, bool open = false,
                                     std::vector<std::string> args = {"-port", "4242"}) {
    auto env = Env(script);
    return std::async(std::launch::async, [this, env, open, args] {
      return runWatchdog(TEST_CHILD_PATH, args, env, open, state_, cell_, "https://127.0.0.1:9275", dir_ + "/data",
                         opts_);
    });
  }

  WatchdogOutcome Finish(std::future<WatchdogOutcome>& f) {
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "watchdog loop did not end; log:\n" << log_.Joined();
      state_.Quit();
      state_.KillChild();
    }
    return f.get();
  }

  int Runs() { return std::atoi(ReadFile(dir_ + "/count").c_str()); }
  pid_t Pid(int run) { return static_cast<pid_t>(std::atoll(ReadFile(dir_ + "/pid-" + std::to_string(run)).c_str())); }
  std::vector<std::string> Opened() {
    std::lock_guard<std::mutex> lk(rec_->mu);
    return rec_->opened;
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lk(rec_->mu);
    return rec_->reports;
  }

  // Advances a fake clock by `step` whenever the loop sleeps on it.
  std::thread DriveClock(std::shared_ptr<base::FakeClock> clock, base::Duration step, std::atomic<bool>& stop) {
    return std::thread([clock, step, &stop] {
      while (!stop.load()) {
        if (!clock->WaitForSleepers(1, 20ms)) continue;
        clock->Advance(step);
        WaitUntil([&] { return clock->Sleepers() == 0 || stop.load(); }, 5s);
      }
    });
  }

  struct Record {
    std::mutex mu;
    std::vector<std::string> opened, reports;
  };
  std::vector<std::unique_ptr<base::testing::TempDir>> tmps_;
  std::string dir_;
  std::shared_ptr<LogCapture> log_holder_ = std::make_shared<LogCapture>();
  LogCapture& log_ = *log_holder_;
  std::shared_ptr<Record> rec_;
  WatchdogOptions opts_;
  WatchdogState state_;
  std::shared_ptr<URLDisplayCell> cell_ = std::make_shared<URLDisplayCell>();
};

TEST_F(Watchdog, ChildReportsItsURLAndQuitGivesItAnOrderlyShutdown) {
  std::vector<std::string> shown;
  std::mutex shown_mu;
  cell_->Set([&](const std::string& url) {
    std::lock_guard<std::mutex> lk(shown_mu);
    shown.push_back(url);
  });
  // The browser waits for the child's URL long enough for a slow start.
  opts_.url_wait = 10s;
  auto f = Start("url", true, {"-port", "4242", "-open"});
  ASSERT_TRUE(WaitUntil([&] { return Opened().size() == 1; }, 20s)) << log_.Joined();
  EXPECT_EQ(Opened()[0], "http://127.0.0.1:4242");
  EXPECT_EQ(getServerURL(), "http://127.0.0.1:4242");
  EXPECT_TRUE(log_.Has("scanChildOutput: detected URL=http://127.0.0.1:4242"));
  EXPECT_TRUE(log_.Has("watchdog: opening browser to http://127.0.0.1:4242"));
  {
    std::lock_guard<std::mutex> lk(shown_mu);
    EXPECT_FALSE(shown.empty());
    if (!shown.empty()) {
      EXPECT_EQ(shown[0], "http://127.0.0.1:4242");
    }
  }
  // The child got the parent's arguments unchanged and the three markers.
  std::string info = ReadFile(dir_ + "/run-1.txt");
  EXPECT_NE(info.find("arg=-port\narg=4242\narg=-open\n"), std::string::npos) << info;
  EXPECT_NE(info.find("TARNEL_CHILD=1\nTARNEL_OPEN_BROWSER=0\nTARNEL_PARENT_PID=4711\n"), std::string::npos) << info;

  state_.Quit();
  WatchdogOutcome out = Finish(f);
  EXPECT_EQ(out.kind, Kind::Quit);
  EXPECT_EQ(out.exit_code, -1);
  EXPECT_TRUE(FileExists(dir_ + "/term-1")) << "child did not receive SIGTERM";
  EXPECT_EQ(Runs(), 1);
  EXPECT_EQ(state_.child(), nullptr);
}

TEST_F(Watchdog, RestartRequestRespawnsAtOnceAndOpensTheBrowserAgain) {
  // A fake clock that nobody advances: any cooldown would block forever.
  auto clock = std::make_shared<base::FakeClock>();
  opts_.clock = clock;
  auto f = Start("exit:99,exit:99,exit:99,url", true);
  // A slow child start can let its browser task fall back to the default
  // address before the child has counted itself: wait for both.
  ASSERT_TRUE(WaitUntil([&] { return Opened().size() == 4 && Runs() == 4; })) << log_.Joined();
  EXPECT_EQ(clock->Sleepers(), 0u);
  state_.Quit();
  EXPECT_EQ(Finish(f).kind, Kind::Quit);
  // No fifth child, and no browser opened without a child.
  EXPECT_EQ(Runs(), 4);
  EXPECT_EQ(Opened().size(), 4u);
  int restarts = 0;
  for (const auto& l : log_.Lines()) restarts += l == "[watchdog] server requested restart, respawning immediately";
  EXPECT_EQ(restarts, 3);
}

TEST_F(Watchdog, ChildrenAfterCrashesDoNotOpenTheBrowser) {
  // The cooldown after the crash runs on a fake clock that moves only once
  // the first child's browser task has given up waiting, so the second
  // child never exists before that, however slowly the task runs.
  auto clock = std::make_shared<base::FakeClock>();
  opts_.clock = clock;
  auto f = Start("crash,url", true);
  ASSERT_TRUE(clock->WaitForSleepers(1)) << log_.Joined();
  // The first child's browser task fell back to the expected URL.
  ASSERT_TRUE(WaitUntil([&] { return Opened().size() == 1; })) << log_.Joined();
  clock->Advance(opts_.limits.restart_cooldown);
  ASSERT_TRUE(WaitUntil([&] { return Runs() == 2 && getServerURL() == "http://127.0.0.1:4242"; })) << log_.Joined();
  // The child after the crash opens none of its own.
  std::this_thread::sleep_for(opts_.url_wait + 100ms);
  EXPECT_EQ(Opened(), std::vector<std::string>{"https://127.0.0.1:9275"});
  EXPECT_TRUE(log_.Has("watchdog: server URL not detected, using default https://127.0.0.1:9275"));
  state_.Quit();
  Finish(f);
}

TEST_F(Watchdog, KilledChildIsRestartedAfterTheCooldown) {
  opts_.limits.restart_cooldown = 200ms;
  auto f = Start("url,url");
  ASSERT_TRUE(WaitUntil([&] { return FileExists(dir_ + "/pid-1") && Pid(1) > 0; }));
  auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(Pid(1), SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return Runs() == 2; })) << log_.Joined();
  EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
  EXPECT_TRUE(log_.Has("[watchdog] server process exited: signal: killed")) << log_.Joined();
  EXPECT_TRUE(log_.Has("[watchdog] server exited unexpectedly, restarting (crashes=1, attempt=2, cooldown=200ms)"))
      << log_.Joined();
  state_.Quit();
  EXPECT_EQ(Finish(f).kind, Kind::Quit);
  EXPECT_TRUE(FileExists(dir_ + "/term-2"));
}

TEST_F(Watchdog, GivesUpAtTheSixthCrashEvenHoursApart) {
  auto clock = std::make_shared<base::FakeClock>();
  opts_.clock = clock;
  std::atomic<bool> stop{false};
  std::thread driver = DriveClock(clock, std::chrono::hours(1), stop);
  auto f = Start("crash");
  WatchdogOutcome out = Finish(f);
  stop = true;
  driver.join();
  EXPECT_EQ(out.kind, Kind::GaveUp);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(Runs(), 6);
  EXPECT_TRUE(log_.Has("[watchdog] exhausted restart attempts, giving up (max=5)")) << log_.Joined();
  EXPECT_TRUE(log_.Has("[watchdog] server exited unexpectedly, restarting (crashes=1, attempt=6, cooldown=10s)"));
  EXPECT_EQ(Reports(), std::vector<std::string>{dir_ + "/data"});
}

TEST_F(Watchdog, CrashWindow) {
  struct Case {
    base::Duration step;  // fake time between two crashes
    int runs;
    std::string line;
  };
  const Case cases[] = {
      {10s, 5, "[watchdog] too many crashes in window (5m0s), count=5, giving up"},
      // The fifth crash lands exactly 300 s after the first: it still counts.
      {75s, 5, "[watchdog] too many crashes in window (5m0s), count=5, giving up"},
      // 304 s: the first crash has left the window, so the sixth exit is
      // the one that gives up, by the attempt count.
      {76s, 6, "[watchdog] exhausted restart attempts, giving up (max=5)"},
  };
  for (const auto& c : cases) {
    SetUp();
    auto clock = std::make_shared<base::FakeClock>();
    opts_.clock = clock;
    std::atomic<bool> stop{false};
    std::thread driver = DriveClock(clock, c.step, stop);
    auto f = Start("crash");
    WatchdogOutcome out = Finish(f);
    stop = true;
    driver.join();
    std::string name = base::FormatDuration(c.step);
    EXPECT_EQ(out.kind, Kind::GaveUp) << name;
    EXPECT_EQ(Runs(), c.runs) << name;
    EXPECT_TRUE(log_.Has(c.line)) << name << "\n" << log_.Joined();
    EXPECT_EQ(Reports().size(), 1u) << name;
  }
}

TEST_F(Watchdog, RestartRequestResetsTheCounts) {
  auto clock = std::make_shared<base::FakeClock>();
  opts_.clock = clock;
  std::atomic<bool> stop{false};
  std::thread driver = DriveClock(clock, 10s, stop);
  // Four crashes, a restart request, then four more and a clean end: without
  // the reset the fifth crash would give up.
  auto f = Start("crash,crash,crash,crash,exit:99,crash,crash,crash,crash,exit:0");
  WatchdogOutcome out = Finish(f);
  stop = true;
  driver.join();
  EXPECT_EQ(out.kind, Kind::CleanExit) << log_.Joined();
  EXPECT_EQ(Runs(), 10);
  EXPECT_TRUE(log_.Has("[watchdog] clean shutdown"));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(Watchdog, QuitDuringTheCooldownStartsNoFurtherChild) {
  auto clock = std::make_shared<base::FakeClock>();
  opts_.clock = clock;
  auto f = Start("exit:3");
  ASSERT_TRUE(clock->WaitForSleepers(1, 10s)) << log_.Joined();
  state_.Quit();
  EXPECT_EQ(Finish(f).kind, Kind::Quit);
  EXPECT_EQ(Runs(), 1);
  EXPECT_TRUE(log_.Has("[watchdog] server process exited: exit status 3"));
}

TEST_F(Watchdog, ChildThatIgnoresTerminationIsKilledAfterItsGrace) {
  opts_.child_shutdown_grace = 300ms;
  auto f = Start("ignore-term");
  ASSERT_TRUE(WaitUntil([&] { return FileExists(dir_ + "/ignoring-1"); })) << log_.Joined();
  pid_t pid = Pid(1);
  ASSERT_GT(pid, 0);
  auto before = std::chrono::steady_clock::now();
  state_.Quit();
  EXPECT_EQ(Finish(f).kind, Kind::Quit);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  EXPECT_NE(::kill(pid, 0), 0) << "child still runs";
}

TEST_F(Watchdog, OverlongOutputLineStopsParsingButNeverBlocksTheChild) {
  auto f = Start("longline");
  WatchdogOutcome out = Finish(f);
  EXPECT_EQ(out.kind, Kind::CleanExit) << log_.Joined();
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("scanChildOutput: done"); }));
  EXPECT_TRUE(log_.Has("scanChildOutput: scanner error: token too long"));
  EXPECT_FALSE(log_.HasPrefix("scanChildOutput: detected URL="));
}

TEST_F(Watchdog, URLFromTheURLFileNotFromAnOldOne) {
  WriteFile(opts_.url_file, "http://127.0.0.1:1111");  // left by an earlier run
  // Room for a slow start of the child on a loaded machine (the wait ends
  // as soon as the file is there).
  opts_.url_wait = 30s;
  opts_.url_poll_tries = 1500;
  auto f = Start("urlfile", true);
  ASSERT_TRUE(WaitUntil([&] { return Opened().size() == 1; })) << log_.Joined();
  EXPECT_EQ(Opened()[0], "http://127.0.0.1:4242");
  EXPECT_TRUE(log_.Has("pollURLFile: detected URL=http://127.0.0.1:4242")) << log_.Joined();
  state_.Quit();
  Finish(f);
}

TEST_F(Watchdog, ChildThatCannotStart) {
  auto env = Env("url");
  WatchdogOutcome out = runWatchdog(dir_ + "/no-such-program", {}, env, false, state_, cell_, "https://x", dir_, opts_);
  EXPECT_EQ(out.kind, Kind::StartFailed);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(log_.HasPrefix("[watchdog] failed to start child: ")) << log_.Joined();
  EXPECT_TRUE(Reports().empty());
}

TEST(ChildEnvironment, MarkersWinOverEarlierEntries) {
  auto env = childEnvironment({"A=1", "TARNEL_CHILD=0", "TARNEL_OPEN_BROWSER=1", "B=2", "TARNEL_CHILDISH=x"}, 42);
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "B=2", "TARNEL_CHILDISH=x", "TARNEL_CHILD=1", "TARNEL_OPEN_BROWSER=0",
                                           "TARNEL_PARENT_PID=42"}));
}

// A tray that works, for the paths that Linux's missing tray never takes.
class FakeTray : public platform::Tray {
 public:
  struct Item : platform::TrayMenuItem {
    std::mutex mu;
    std::string title, tooltip;
    std::string made;  // the title it was made with; the watchdog may change title at once
    bool disabled = false;
    std::function<void()> click;
    void SetTitle(const std::string& t) override {
      std::lock_guard<std::mutex> lk(mu);
      title = t;
    }
    void SetTooltip(const std::string& t) override {
      std::lock_guard<std::mutex> lk(mu);
      tooltip = t;
    }
    void Disable() override { disabled = true; }
    void OnClick(std::function<void()> fn) override { click = std::move(fn); }
    std::string Title() {
      std::lock_guard<std::mutex> lk(mu);
      return title;
    }
    std::string Tooltip() {
      std::lock_guard<std::mutex> lk(mu);
      return tooltip;
    }
  };
  base::Status Run(std::function<void()> on_ready, std::function<void()> on_exit) override {
    on_ready();
    ready = true;
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return ended_; });
    lk.unlock();
    on_exit();
    return base::OkStatus();
  }
  void SetIcon(const base::Bytes& b) override { icon = b; }
  void SetTooltip(const std::string& t) override { tooltip = t; }
  std::shared_ptr<platform::TrayMenuItem> AddMenuItem(const std::string& title, const std::string& tip) override {
    auto it = std::make_shared<Item>();
    it->title = title;
    it->made = title;
    it->tooltip = tip;
    items.push_back(it);
    return it;
  }
  void AddSeparator() override { items.push_back(nullptr); }
  void Quit() override {
    std::lock_guard<std::mutex> lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  std::atomic<bool> ready{false};
  base::Bytes icon;
  std::string tooltip;
  std::vector<std::shared_ptr<Item>> items;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

TEST_F(Watchdog, TrayMenuFollowsTheURLAndQuitEndsParentAndChild) {
  opts_.executable = TEST_CHILD_PATH;
  opts_.min_tray_run = 0s;
  SetTestEnv("url");
  RunSettings rs;
  rs.open = false;
  rs.data_dir = dir_;
  FakeTray tray;
  auto f = std::async(std::launch::async, [&] { return runWatchdogWithTray(rs, {"-no-such"}, tray, opts_); });
  ASSERT_TRUE(WaitUntil([&] { return tray.ready.load(); }));
  ASSERT_EQ(tray.items.size(), 5u);
  EXPECT_EQ(tray.tooltip, "Tarnel Backup");
  EXPECT_FALSE(tray.icon.empty());
  EXPECT_EQ(tray.items[0]->title, "Open Web UI");
  EXPECT_EQ(tray.items[1], nullptr);
  auto url_item = tray.items[2];
  EXPECT_TRUE(url_item->disabled);
  EXPECT_EQ(tray.items[3], nullptr);
  EXPECT_EQ(tray.items[4]->title, "Quit");
  // The child may report its address before this looks: the item was
  // made saying it is starting.
  EXPECT_EQ(url_item->made, "URL: starting...");
  ASSERT_TRUE(WaitUntil([&] {
    return url_item->Title() == "URL: http://127.0.0.1:4242" && url_item->Tooltip() == "http://127.0.0.1:4242";
  })) << log_.Joined();

  tray.items[4]->click();
  tray.items[4]->click();  // a second click changes nothing
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << log_.Joined();
  EXPECT_EQ(f.get(), 0);
  EXPECT_TRUE(FileExists(dir_ + "/term-1"));
  EXPECT_EQ(Runs(), 1);
  UnsetTestEnv();
}

TEST_F(Watchdog, WithoutATrayTerminationSignalToTheParentIsItsQuit) {
  opts_.executable = TEST_CHILD_PATH;
  SetTestEnv("url");
  RunSettings rs;
  rs.open = false;
  rs.data_dir = dir_;
  auto tray = platform::NewSystemTray();
  auto f = std::async(std::launch::async, [&] { return runWatchdogWithTray(rs, {}, *tray, opts_); });
  ASSERT_TRUE(WaitUntil([&] { return getServerURL() == "http://127.0.0.1:4242"; })) << log_.Joined();
  EXPECT_TRUE(
      log_.Has("runWatchdogWithTray: tray exited prematurely (init failure), keeping server running without tray"));
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("scanChildOutput: detected URL=http://127.0.0.1:4242"); }));
  // The child may be up before the parent has put its handler in place (it
  // does so after marking the tray ready, which lets the child start); a
  // signal before that would end this test program.
  ASSERT_TRUE(WaitUntil([] {
    struct sigaction now {};
    return ::sigaction(SIGTERM, nullptr, &now) == 0 && now.sa_handler != SIG_DFL;
  })) << log_.Joined();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << log_.Joined();
  EXPECT_EQ(f.get(), 0);
  EXPECT_TRUE(log_.Has("runWatchdogWithTray: received terminated, quitting")) << log_.Joined();
  EXPECT_TRUE(FileExists(dir_ + "/term-1"));
  UnsetTestEnv();
}

}  // namespace
}  // namespace tarnel::bootstrap
