// The watchdog parent (see watchdog.h).
#include "pkg/bootstrap/watchdog.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/base/task.h"
#include "pkg/platform/signal.h"

namespace tarnel::bootstrap {

namespace {

// Runs the server as a child process and keeps it running: one loop starts it, waits for its end
// and decides between stopping, restarting and giving up. While a child runs, separate tasks read
// its output, poll for a URL file and wait for its exit, handing results over through one-slot
// channels. The tray entry point puts that loop on its own thread, keeps the calling thread for
// the tray, and shares the child and the quit request with it through WatchdogState. The loop
// starts no child until the tray is marked ready.
constexpr size_t kMaxChildLine = 65535;

// Options with every empty hook filled with the real one.
WatchdogOptions Resolve(WatchdogOptions o) {
  // Hooks that are already set stay as they are, so resolving twice is harmless:
  // runWatchdogWithTray resolves its options and runWatchdog resolves them again.
  if (!o.clock) o.clock = base::SystemClock();
  if (o.url_file.empty()) o.url_file = urlFilePath();
  if (!o.debug_log) o.debug_log = debugLog;
  if (!o.open_browser) o.open_browser = openBrowserURL;
  if (!o.write_report) {
    WatchdogLimits limits = o.limits;
    o.write_report = [limits](const std::string& dir) { writeDiagnosticJSON(dir, limits); };
  }
  if (!o.exit_process) {
    o.exit_process = [](int code) {
      // _exit skips exit handlers and static destructors, which could clash with threads still
      // running, but it also skips the stdio flush, so that is done by hand.
      std::fflush(nullptr);
      ::_exit(code);
    };
  }
  return o;
}

std::string Dur(base::Duration d) { return base::FormatDuration(d); }

// Tells the URL to everyone who waits for it.
void Found(const std::string& url, const std::shared_ptr<base::Channel<int>>& url_found,
           const std::shared_ptr<URLDisplayCell>& cell) {
  // The URL is stored before the channel is signalled, because the browser task reads it with
  // getServerURL as soon as it wakes. The scanner and the poller may both get here; when the
  // single slot is full the second signal is dropped.
  setServerURL(url);
  if (cell) cell->Show(url);
  url_found->TrySend(1);
}

}  // namespace

WatchdogState::WatchdogState() : quit_ctx_(base::Context::Background()), ready_ctx_(base::Context::Background()) {
  std::tie(quit_ctx_, quit_cancel_) = base::WithCancel(base::Context::Background());
  std::tie(ready_ctx_, ready_cancel_) = base::WithCancel(base::Context::Background());
}

void WatchdogState::Quit() {
  std::call_once(quit_once_, [&] {
    std::shared_ptr<platform::ChildProcess> c;
    {
      // The flag is set and the child is read under one lock, while the signal is sent after the
      // lock is released. A child registered just too late to be seen here still gets its SIGTERM
      // from the loop, which finds quit() done.
      std::lock_guard<std::mutex> lk(mu_);
      quitting_ = true;
      c = child_;
    }
    // Cancelled before the child is signalled, so when the child ends because of that signal the
    // loop already sees the quit and does not take the exit for a crash.
    quit_cancel_();
    // The child's own signal handling runs its orderly shutdown.
    if (c) (void)c->Signal(SIGTERM);
  });
}

bool WatchdogState::quitting() const {
  std::lock_guard<std::mutex> lk(mu_);
  return quitting_;
}

void WatchdogState::SetChild(std::shared_ptr<platform::ChildProcess> c) {
  std::lock_guard<std::mutex> lk(mu_);
  child_ = std::move(c);
}

std::shared_ptr<platform::ChildProcess> WatchdogState::child() const {
  std::lock_guard<std::mutex> lk(mu_);
  return child_;
}

void WatchdogState::KillChild() {
  if (auto c = child()) (void)c->Signal(SIGKILL);
}

// The parent's pid is passed along so that the child can bind its lifetime to this process.
// Browser opening is turned off in the child because the watchdog opens the browser itself.
std::vector<std::string> childEnvironment(const std::vector<std::string>& env, int parent_pid) {
  return platform::WithEnv(
      env, {"TARNEL_CHILD=1", "TARNEL_OPEN_BROWSER=0", "TARNEL_PARENT_PID=" + std::to_string(parent_pid)});
}

void scanChildOutput(int fd, const std::shared_ptr<base::Channel<int>>& url_found,
                     const std::shared_ptr<URLDisplayCell>& cell, const std::function<void(const std::string&)>& log) {
  static const std::string kAPI = "  API: ";
  static const std::string kWeb = "  Web UI: ";
  std::string line;
  std::string error;
  char buf[4096];
  auto handle = [&](std::string l) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    log("scanChildOutput: line=" + l);
    std::string url;
    if (l.rfind(kAPI, 0) == 0) {
      url = l.substr(kAPI.size());
    } else if (l.rfind(kWeb, 0) == 0) {
      url = l.substr(kWeb.size());
    } else {
      return;
    }
    log("scanChildOutput: detected URL=" + url);
    Found(url, url_found, cell);
  };
  bool reading = true;
  while (reading) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      break;
    }
    if (n == 0) {
      // The last line may come without a newline before the pipe closes, and it still counts.
      if (!line.empty()) handle(line);
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        handle(std::move(line));
        // The string was moved from, which leaves its content unspecified, so it is cleared before
        // the next line is gathered.
        line.clear();
      } else {
        line.push_back(buf[i]);
        // A line of exactly 65535 bytes still passes; one byte more ends the parsing for this
        // child, and later URL lines go unseen.
        if (line.size() > kMaxChildLine) {
          error = "token too long";
          reading = false;
          break;
        }
      }
    }
  }
  if (!error.empty()) {
    log("scanChildOutput: scanner error: " + error);
    // Keep the pipe drained, so a child that goes on writing never blocks on
    // a full pipe because nobody reads it any more.
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
  }
  ::close(fd);
  log("scanChildOutput: done");
}

void pollURLFile(const std::string& path, const std::shared_ptr<base::Channel<int>>& url_found,
                 const std::shared_ptr<URLDisplayCell>& cell, base::Duration interval, int tries,
                 const std::function<void(const std::string&)>& log) {
  if (path.empty()) return;
  // An old file must not be taken for the new child's.
  ::unlink(path.c_str());
  // Sleeps before each look, so 3 tries at 100 ms read the file at about 100, 200 and 300 ms and
  // then give up. The file appearing empty counts as not there yet.
  for (int i = 0; i < tries; ++i) {
    std::this_thread::sleep_for(interval);
    std::string url = readURLFileAt(path);
    if (!url.empty()) {
      log("pollURLFile: detected URL=" + url);
      Found(url, url_found, cell);
      return;
    }
  }
  log("pollURLFile: timeout, no URL file detected");
}

WatchdogOutcome runWatchdog(const std::string& exe, const std::vector<std::string>& args,
                            const std::vector<std::string>& env, bool open, WatchdogState& state,
                            const std::shared_ptr<URLDisplayCell>& cell, const std::string& expected_url,
                            const std::string& data_dir, const WatchdogOptions& options) {
  const WatchdogOptions o = Resolve(options);
  auto& log = o.debug_log;
  using Kind = WatchdogOutcome::Kind;
  // Forgets the child on every way out of the function, so a late Quit or KillChild does not
  // signal a process that has already ended.
  struct ClearChild {
    WatchdogState& s;
    ~ClearChild() { s.SetChild(nullptr); }
  } clear_child{state};

  log("runWatchdog: waiting for trayReady");
  state.tray_ready().Wait();
  log(std::string("runWatchdog: trayReady received, shouldOpenBrowser=") + (open ? "true" : "false"));

  int n = 0;
  std::deque<base::Time> crashes;
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());

  for (;;) {
    if (n > 0) {
      // n counts failed runs since the first start or the last requested restart. With
      // max_restarts at 3, failures 1 to 3 each lead to a new start and the fourth gives up, after
      // four runs in all.
      if (n > o.limits.max_restarts) {
        log(base::Format("[watchdog] exhausted restart attempts, giving up (max=%d)", o.limits.max_restarts));
        o.write_report(data_dir);
        return {Kind::GaveUp, 1};
      }
      base::Time now = o.clock->Now();
      crashes.push_back(now);
      while (!crashes.empty() && now.Sub(crashes.front()) > o.limits.crash_window) crashes.pop_front();
      // The crash just recorded is included. With 3 allowed, the third crash inside the window
      // gives up without another start, even when restart attempts remain.
      if (static_cast<int>(crashes.size()) >= o.crashes_allowed_in_window) {
        log(base::Format("[watchdog] too many crashes in window (%s), count=%d, giving up", Dur(o.limits.crash_window),
                         crashes.size()));
        o.write_report(data_dir);
        return {Kind::GaveUp, 1};
      }
      log(base::Format("[watchdog] server exited unexpectedly, restarting (crashes=%d, attempt=%d, cooldown=%s)",
                       crashes.size(), n + 1, Dur(o.limits.restart_cooldown)));
      // Sleep returns false when a quit cuts the cooldown short, and then no new child is started.
      if (!o.clock->Sleep(state.quit(), o.limits.restart_cooldown)) return {Kind::Quit, -1};
    }
    if (state.quit().Done()) return {Kind::Quit, -1};

    // The child binds its life to ours (the kernel's parent-death signal).
    // That signal follows the thread that started the child, so children
    // are started only from this loop's thread, which outlives them all.
    auto spawned = platform::Spawn({exe, argv, env, true});
    // A failed start is not retried and does not count as a crash; the watchdog ends with code 1.
    // The "pipe:" prefix only selects the wording of the log line.
    if (!spawned.ok()) {
      const std::string& msg = spawned.error().message();
      if (msg.rfind("pipe:", 0) == 0) {
        log("[watchdog] failed to create stdout pipe: " + msg);
      } else {
        log("[watchdog] failed to start child: " + msg);
      }
      return {Kind::StartFailed, 1};
    }
    std::shared_ptr<platform::ChildProcess> child(std::move(*spawned));
    state.SetChild(child);

    auto url_found = std::make_shared<base::Channel<int>>(1);
    // Ownership of the descriptor passes to scanChildOutput, which closes it.
    int out_fd = child->TakeStdout();
    const base::Context bg = base::Context::Background();
    base::Go(bg,
             [out_fd, url_found, cell, log](const base::Context&) { scanChildOutput(out_fd, url_found, cell, log); });
    base::Go(bg, [path = o.url_file, url_found, cell, iv = o.url_poll_interval, tries = o.url_poll_tries,
                  log](const base::Context&) { pollURLFile(path, url_found, cell, iv, tries, log); });

    // After a crash n is above zero, so the replacement server does not open another browser page.
    if (n == 0 && open) {
      base::Go(bg, [url_found, wait = o.url_wait, expected_url, log, browser = o.open_browser](const base::Context&) {
        // The result is ignored on purpose: whether a signal came or the time ran out, the stored
        // URL decides what is opened.
        url_found->ReceiveFor(wait);
        std::string url = getServerURL();
        if (url.empty()) {
          url = expected_url;
          log("watchdog: server URL not detected, using default " + url);
        }
        log("watchdog: opening browser to " + url);
        browser(url);
      });
    }

    // Waiting happens in its own task so that the loop can watch for a quit at the same time. The
    // slot lets the task deliver the status and finish even if nobody is receiving at that moment.
    auto ended = std::make_shared<base::Channel<base::Result<platform::ExitStatus>>>(1);
    base::Go(bg, [child, ended](const base::Context&) { ended->TrySend(child->Wait()); });

    auto outcome = ended->Receive(state.quit());
    if (!outcome) {
      // Quit: the child gets its orderly shutdown time, then it is killed.
      (void)child->Signal(SIGTERM);
      outcome = ended->ReceiveFor(o.child_shutdown_grace);
      if (!outcome) {
        (void)child->Signal(SIGKILL);
        // No time limit is needed here, since a process cannot catch or ignore SIGKILL.
        ended->Receive();
      }
      return {Kind::Quit, -1};
    }

    const base::Result<platform::ExitStatus>& res = *outcome;
    // An error from waiting for the child is treated like a failed run and goes through the same
    // restart limits.
    bool failed = !res.ok() || !res->Success();
    std::string what = res.ok() ? res->String() : res.error().message();
    if (state.quit().Done()) {
      log(failed ? "[watchdog] server process exited: " + what : "[watchdog] clean shutdown");
      return {Kind::Quit, -1};
    }
    // Tested ahead of the failure branch, so a requested restart is not counted as a crash.
    // Setting n back to zero also skips the limits and the cooldown on the next pass.
    if (res.ok() && res->exited && res->code == kRestartExitCode) {
      log("[watchdog] server requested restart, respawning immediately");
      n = 0;
      crashes.clear();
      continue;
    }
    if (failed) {
      log("[watchdog] server process exited: " + what);
      ++n;
      continue;
    }
    log("[watchdog] clean shutdown");
    return {Kind::CleanExit, -1};
  }
}

int runWatchdogWithTray(const RunSettings& settings, const std::vector<std::string>& args, platform::Tray& tray,
                        WatchdogOptions options) {
  const WatchdogOptions o = Resolve(std::move(options));
  auto& log = o.debug_log;
  log("runWatchdogWithTray: entered");
  auto exe = o.executable.empty() ? platform::ExecutablePath() : base::Result<std::string>(o.executable);
  if (!exe.ok()) {
    log("[watchdog] cannot determine executable: " + exe.error().message());
    return 1;
  }
  std::vector<std::string> env = childEnvironment(platform::Environment(), static_cast<int>(::getpid()));
  std::string expected = defaultServerURL(settings);

  auto state = std::make_shared<WatchdogState>();
  auto cell = std::make_shared<URLDisplayCell>();
  auto done = std::make_shared<base::Channel<int>>(1);
  // Everything is captured by copy, including what the reference parameters refer to, so the
  // thread stays valid if it is detached at the end and this function returns.
  std::thread loop([=, exe = *exe] {
    WatchdogOutcome out = runWatchdog(exe, args, env, settings.open, *state, cell, expected, settings.data_dir, o);
    // A code of zero or more ends the whole process from this thread, as the calling thread may
    // still be inside the tray. Quit and clean exit carry -1 and just close the channel.
    if (out.exit_code >= 0) o.exit_process(out.exit_code);
    done->Close();
  });

  TrayConfig cfg;
  cfg.OpenWebUI = [expected, log, browser = o.open_browser] {
    std::string url = getServerURL();
    if (url.empty()) {
      url = expected;
      log("OpenWebUI: server URL not detected, using default " + url);
    }
    log("OpenWebUI: opening " + url);
    // Opened in a separate task, so the menu's click handler returns without waiting for the
    // browser.
    base::Go(base::Context::Background(), [browser, url](const base::Context&) { browser(url); });
  };
  cfg.Quit = [state] { state->Quit(); };
  cfg.GetURL = getServerURL;
  cfg.onReady = [state] { state->MarkTrayReady(); };
  cfg.SetURLFn = cell;

  auto started = std::chrono::steady_clock::now();
  runTray(tray, cfg);
  bool quick = std::chrono::steady_clock::now() - started < o.min_tray_run;

  // A tray that returned quickly without a quit is taken as one that failed to start. Marking it
  // ready here releases the loop, which would otherwise wait and start no server.
  if (!state->quitting() && quick) {
    log("runWatchdogWithTray: tray exited prematurely (init failure), keeping server running without tray");
    state->MarkTrayReady();
    // Without a tray, an interrupt or termination signal to the parent is
    // its quit: the child gets its orderly shutdown, then the parent ends.
    auto notifier = platform::NotifySignals({SIGINT, SIGTERM});
    if (notifier.ok()) {
      auto [loop_ctx, loop_ended] = base::WithCancel(base::Context::Background());
      // Links the two things that can end the wait: when the loop finishes, this thread cancels
      // loop_ctx and so wakes the signal wait below. After a signal, the cancel further down
      // releases this thread in turn, so it can be joined.
      std::thread waiter([done, loop_ctx = loop_ctx, loop_ended = loop_ended] {
        done->Receive(loop_ctx);
        loop_ended();
      });
      auto sig = (*notifier)->Wait(loop_ctx);
      if (sig) {
        log("runWatchdogWithTray: received " + platform::SignalName(*sig) + ", quitting");
        state->Quit();
      }
      loop_ended();
      if (!sig) {
        waiter.join();
        loop.join();
        return 0;
      }
      waiter.join();
    } else {
      done->Receive();
      loop.join();
      return 0;
    }
  }

  // Nothing is sent on this channel, it is only closed, so Closed() gives the answer and the
  // receive serves as a timed wait. The loop itself may spend child_shutdown_grace before it kills
  // the child, and quit_wait is the margin on top.
  if (done->ReceiveFor(o.child_shutdown_grace + o.quit_wait), done->Closed()) {
    loop.join();
    return 0;
  }
  log("runWatchdogWithTray: quit timeout, killing child");
  state->KillChild();
  if (done->ReceiveFor(o.kill_wait), done->Closed()) {
    loop.join();
    return 0;
  }
  log("runWatchdogWithTray: force exit");
  // Destroying a thread object that is still joinable would terminate the program, and joining
  // could block for good, so the thread is let go. The return below is reached when the exit hook
  // is one that returns.
  loop.detach();
  o.exit_process(0);
  return 0;
}

}  // namespace tarnel::bootstrap
