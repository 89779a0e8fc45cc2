// The watchdog parent: the default run mode. The process keeps one server
// child alive (its own executable, same arguments, marked by TARNEL_CHILD),
// learns the child's URL from its standard output or the URL file, opens the
// web interface, restarts the child after unexpected exits with a cooldown
// and two limits, honours the child's restart request (exit code 99), and
// writes the start-up failure report when it gives up.
//
// Every time constant is a field of WatchdogOptions so that tests can
// shorten it; the cooldown and the crash instants go through its Clock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/task.h"
#include "pkg/bootstrap/host.h"
#include "pkg/bootstrap/startup_failure.h"
#include "pkg/bootstrap/tray.h"
#include "pkg/platform/process.h"
#include "pkg/platform/tray.h"

namespace tarnel::bootstrap {

// The child's exit code that asks for a new child at once.
inline constexpr int kRestartExitCode = 99;

struct WatchdogOptions {
  WatchdogLimits limits;                              // 5 restarts, 300 s crash window, 10 s cooldown
  int crashes_allowed_in_window = 5;                  // the fifth crash within the window gives up
  base::Duration url_wait = std::chrono::seconds(5);  // before the browser opens anyway
  base::Duration url_poll_interval = std::chrono::milliseconds(500);
  int url_poll_tries = 60;
  // On a quit the child gets SIGTERM and this long for its orderly shutdown
  // before it is killed.
  base::Duration child_shutdown_grace = std::chrono::seconds(30);
  // After the tray ended with a quit: how long the parent waits for the loop
  // (beyond the child's grace), and again after killing the child.
  base::Duration quit_wait = std::chrono::seconds(5);
  base::Duration kill_wait = std::chrono::seconds(2);
  base::Duration min_tray_run = std::chrono::seconds(2);  // a shorter tray run is a failed tray
  std::shared_ptr<base::Clock> clock = base::SystemClock();
  std::string url_file;                                           // default: urlFilePath()
  std::string executable;                                         // the child program; default: the running executable
  std::function<void(const std::string&)> debug_log;              // default: debugLog
  std::function<void(const std::string&)> open_browser;           // default: openBrowserURL
  std::function<void(const std::string& data_dir)> write_report;  // default: writeDiagnosticJSON
  std::function<void(int code)> exit_process;                     // default: ends the process at once
};

// What the parent shares between the tray callbacks and the loop.
class WatchdogState {
 public:
  WatchdogState();
  // The quit signal: ended once by Quit.
  const base::Context& quit() const { return quit_ctx_; }
  // The tray-ready signal.
  const base::Context& tray_ready() const { return ready_ctx_; }
  void MarkTrayReady() { ready_cancel_(); }
  // The Quit callback's body, once: sets the quitting flag, ends the quit
  // signal and sends the current child SIGTERM.
  void Quit();
  bool quitting() const;
  void SetChild(std::shared_ptr<platform::ChildProcess> c);
  std::shared_ptr<platform::ChildProcess> child() const;
  // Kills the current child, if it still runs.
  void KillChild();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<platform::ChildProcess> child_;
  bool quitting_ = false;
  std::once_flag quit_once_;
  base::Context quit_ctx_;
  base::CancelFunc quit_cancel_;
  base::Context ready_ctx_;
  base::CancelFunc ready_cancel_;
};

struct WatchdogOutcome {
  enum class Kind { Quit, CleanExit, GaveUp, StartFailed };
  Kind kind = Kind::Quit;
  // The process's exit code that the outcome asks for (1 for a give-up or
  // a failed start), or -1 when the parent goes on (the tray stays).
  int exit_code = -1;
};

// The restart loop. `args` are the child's arguments after the program
// name; `env` its whole environment.
WatchdogOutcome runWatchdog(const std::string& exe, const std::vector<std::string>& args,
                            const std::vector<std::string>& env, bool open, WatchdogState& state,
                            const std::shared_ptr<URLDisplayCell>& cell, const std::string& expected_url,
                            const std::string& data_dir, const WatchdogOptions& opts);

// Reads the child's output lines and reports URL lines (run per child).
// Closes fd when the output ends.
void scanChildOutput(int fd, const std::shared_ptr<base::Channel<int>>& url_found,
                     const std::shared_ptr<URLDisplayCell>& cell, const std::function<void(const std::string&)>& log);

// Deletes the URL file, then polls it (run per child).
void pollURLFile(const std::string& path, const std::shared_ptr<base::Channel<int>>& url_found,
                 const std::shared_ptr<URLDisplayCell>& cell, base::Duration interval, int tries,
                 const std::function<void(const std::string&)>& log);

// The child's environment: `env` followed by the three marker entries.
std::vector<std::string> childEnvironment(const std::vector<std::string>& env, int parent_pid);

// The whole parent. `args` are the process's arguments after the program
// name. Returns the exit code for main.
int runWatchdogWithTray(const RunSettings& settings, const std::vector<std::string>& args, platform::Tray& tray,
                        WatchdogOptions opts = {});

}  // namespace tarnel::bootstrap
