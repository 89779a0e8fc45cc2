// Opening with the desktop's default program (see desktop_open.h).
#include "pkg/platform/desktop_open.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/base/task.h"
#include "pkg/platform/process.h"

namespace platform {

bool HasDesktopDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no display.
  return (x11 != nullptr && *x11 != '\0') || (wl != nullptr && *wl != '\0');
}

base::Status OpenOnDesktop(const std::string& target, const std::string& what) {
  if (!HasDesktopDisplay()) return base::Errorf("no display to open %s on", what);
  auto opener = LookPath("xdg-open");
  if (!opener.ok()) return opener.error();
  SpawnOptions o;
  o.path = *opener;
  // The target is one element of argv, so spaces and quotes in it reach the opener unchanged.
  o.argv = {"xdg-open", target};
  o.env = Environment();
  o.close_other_fds = true;
  auto child = Spawn(o);
  if (!child.ok()) return child.error();
  // Reap the opener; one that hangs is ended after a minute.
  std::shared_ptr<ChildProcess> proc(std::move(*child));
  // The task holds its own reference to the child, which therefore outlives this call.
  base::Go(base::Context::Background(), [proc](const base::Context&) {
    std::atomic<bool> done{false};
    std::thread guard([proc, &done] {
      // 600 naps of 100 ms make the minute; short naps let the guard notice `done` within about
      // 100 ms.
      for (int i = 0; i < 600 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done.load()) (void)proc->Signal(SIGKILL);
    });
    (void)proc->Wait();
    done.store(true);
    // The guard refers to `done` on this stack, and destroying an unjoined std::thread ends the
    // program, so it is joined first.
    guard.join();
  });
  return base::OkStatus();
}

}  // namespace platform
