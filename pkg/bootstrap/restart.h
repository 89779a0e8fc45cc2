// Restart of the server process, asked for by the restart endpoint or by a
// repair: under the watchdog the process ends with exit code 99 and the
// parent starts a new child; otherwise the process first starts its own
// successor (same executable, same arguments, same environment plus a
// marker) and then ends with code 0. Both ways the orderly, bounded
// shutdown runs before the process ends, so that queued writes reach the
// disk.
//
// The successor knows itself by the marker: it skips the single-instance
// probe, waits (at most kSuccessorWait) for its predecessor, which is its
// parent, to end, and keeps trying to open its port within the same time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace tarnel::bootstrap {

// Names the predecessor's process id in a successor's environment.
inline constexpr const char* kSuccessorEnv = "TARNEL_RESTART_PREDECESSOR";
inline constexpr base::Duration kSuccessorWait = std::chrono::seconds(30);
// How long the restart waits before it begins, so the answer leaves first.
inline constexpr base::Duration kRestartDelay = std::chrono::milliseconds(500);

// The arguments of the running process after the program name, kept by the
// entry for the successor.
void setProcessArguments(std::vector<std::string> args);
std::vector<std::string> processArguments();

// The server run registers where a restart request goes: a function that
// ends its wait and makes it return `exit_code` after the shutdown.
void setExitRequestHandler(std::function<void(int exit_code)> handler);

// Schedules the restart and returns at once; an error means nothing was
// scheduled (the running executable cannot be found).
base::Status requestRestart();

// True when TARNEL_CHILD is "1".
bool underWatchdog();

// Called first by a successor: reads and removes the marker from the
// environment. When this process is a successor, waits until its
// predecessor has ended (at most `limit`) and returns true.
bool settleAsSuccessor(base::Duration limit = kSuccessorWait);

}  // namespace tarnel::bootstrap
