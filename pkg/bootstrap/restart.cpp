// Restart of the server process (see restart.h).
#include "pkg/bootstrap/restart.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/bootstrap/host.h"
#include "pkg/platform/process.h"

namespace tarnel::bootstrap {

namespace {

std::mutex g_mu;
std::vector<std::string> g_args;
std::function<void(int)> g_exit_handler;

base::Logger APILog() { return base::Log().With({{"component", "api"}}); }

void requestExit(int code) {
  std::function<void(int)> h;
  {
    std::lock_guard lk(g_mu);
    h = g_exit_handler;
  }
  if (h) {
    h(code);
    return;
  }
  // No server run to end in order: end the process as it is.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

void setProcessArguments(std::vector<std::string> args) {
  std::lock_guard lk(g_mu);
  g_args = std::move(args);
}

std::vector<std::string> processArguments() {
  std::lock_guard lk(g_mu);
  return g_args;
}

void setExitRequestHandler(std::function<void(int)> handler) {
  std::lock_guard lk(g_mu);
  g_exit_handler = std::move(handler);
}

bool underWatchdog() {
  const char* v = std::getenv("TARNEL_CHILD");
  return v && std::string(v) == "1";
}

base::Status requestRestart() {
  const bool watchdog = underWatchdog();
  if (!watchdog) {
    auto exe = platform::ExecutablePath();
    if (!exe.ok()) return base::Errorf("restart: resolve executable: %w", exe.error());
  }
  base::Go(base::Context::Background(), [watchdog](const base::Context&) {
    std::this_thread::sleep_for(kRestartDelay);
    if (!watchdog) {
      auto exe = platform::ExecutablePath();
      if (!exe.ok()) {
        APILog().Error("restart aborted: cannot resolve executable; server stays running", {{"error", exe.error()}});
        return;
      }
      std::vector<std::string> argv{*exe};
      for (auto& a : processArguments()) argv.push_back(a);
      auto env = platform::WithEnv(platform::Environment(),
                                   {base::Format("%s=%d", kSuccessorEnv, static_cast<int>(::getpid()))});
      // Started before this process lets go of its port, so that a failed
      // start leaves the old server running; the successor is not waited for.
      markDescriptorsCloseOnExec();
      auto child = platform::Spawn({*exe, argv, env, false});
      if (!child.ok()) {
        APILog().Error("restart aborted: cannot spawn successor process; server stays running",
                       {{"exe", *exe}, {"error", child.error()}});
        return;
      }
    }
    requestExit(watchdog ? 99 : 0);
  });
  return base::OkStatus();
}

bool settleAsSuccessor(base::Duration limit) {
  const char* v = std::getenv(kSuccessorEnv);
  if (!v || !*v) return false;
  pid_t predecessor = static_cast<pid_t>(std::atoll(v));
  ::unsetenv(kSuccessorEnv);
  // The predecessor started this process, so it has ended once this
  // process has another parent.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (::getppid() == predecessor && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace tarnel::bootstrap
