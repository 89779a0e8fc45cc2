// Opening a folder or an address with the desktop's default program
// (xdg-open), for the browser at start-up and the file manager on a mounted
// snapshot.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace platform {

// True when DISPLAY or WAYLAND_DISPLAY is set (not empty).
bool HasDesktopDisplay();

// Starts xdg-open with `target` as its one argument (no shell sees it) and
// returns without waiting; the opener gets no descriptor of this process
// beyond the standard three, is reaped in the background and ended after a
// minute if it has not exited. Fails "no display to open %s on" without a
// display, or when xdg-open is not on the PATH or cannot be started.
base::Status OpenOnDesktop(const std::string& target, const std::string& what);

}  // namespace platform
