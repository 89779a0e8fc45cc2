// Signals: waiting for the interrupt and termination signals without
// disturbing other threads, and the fatal-crash report.
//
// SignalNotifier is Go's signal.Notify with a queue of one: while a notifier
// exists, the signals it names are caught (not acted on by default) and the
// first one pending is handed to Wait. Several notifiers may exist at once;
// each gets every signal. Safe to use from any thread.
//
// SetCrashOutput makes the process write a report to the given file when it
// dies of a fatal signal (segmentation fault, bus error, illegal instruction,
// floating-point trap, abort): the signal, the time, the faulting thread's
// stack and every other thread's stack, written with async-signal-safe calls
// only. The process then dies of the same signal as before.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace platform {

class SignalNotifier {
 public:
  virtual ~SignalNotifier() = default;
  // Blocks until one of the signals arrives (its number) or ctx ends
  // (nullopt). A signal that arrived before the call is returned at once.
  virtual std::optional<int> Wait(const base::Context& ctx) = 0;
  // Waits at most `timeout`.
  virtual std::optional<int> WaitFor(const base::Context& ctx, base::Duration timeout) = 0;
};

// Starts catching `signals` for the life of the returned object. When the
// last notifier of a signal goes away, its earlier action comes back.
base::Result<std::shared_ptr<SignalNotifier>> NotifySignals(const std::vector<int>& signals);

// Go's names of the two shutdown signals ("interrupt", "terminated"); for
// others the system's description.
std::string SignalName(int sig);

// Directs the fatal-crash report into `fd` (the descriptor is duplicated; the
// caller may close its own). Replaces an earlier destination.
base::Status SetCrashOutput(int fd);

}  // namespace platform
