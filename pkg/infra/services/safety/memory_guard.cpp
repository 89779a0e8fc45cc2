// The process memory guard: limit, monitor, pause flag and reclaim passes.
#include "pkg/infra/services/safety/memory_guard.h"

#include <algorithm>
#include <limits>

#include "pkg/base/log.h"
#include "pkg/infra/fsutil/fsutil.h"
#include "pkg/platform/memory.h"

namespace tarnel::safety {

namespace {

base::Logger memLog() { return base::Log().With({{"component", "memoryguard"}}); }

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr base::Duration kMonitorInterval = std::chrono::seconds(5);
constexpr int64_t kTrimSpacingSec = 29;  // more than 29 s: at most once per 30 s
constexpr base::Duration kSecondPassDelay = std::chrono::milliseconds(50);
constexpr base::Duration kSustainedInterval = std::chrono::seconds(5);
constexpr int kSustainedPasses = 6;

class systemMemory final : public MemorySource {
 public:
  int64_t ProcessMB() override { return fsutil::GetProcessMemoryMB(); }
  int64_t AvailableMB() override { return fsutil::GetAvailableSystemMemoryMB(); }
  int64_t TotalMB() override { return fsutil::GetTotalSystemMemoryMB(); }
  uint64_t HeapInUseBytes() override { return platform::HeapInUseBytes(); }
  uint64_t HeapObtainedBytes() override { return platform::HeapObtainedBytes(); }
  void ReclaimHeap() override { platform::TrimHeap(); }
  void TrimWorkingSet() override { fsutil::TrimWorkingSet(); }
};

}  // namespace

std::shared_ptr<MemorySource> SystemMemorySource() { return std::make_shared<systemMemory>(); }

// Integer arithmetic in MiB: 4096 gives 3072, and an unknown total counts as 8192 and gives 6144.
// The cap decides from 10923 on, where 10923 * 3 / 4 is 8192; 10922 still gives 8191.
int64_t StartupMemoryLimitMB(int64_t total_mb) {
  if (total_mb <= 0) total_mb = 8192;
  return std::min<int64_t>(total_mb * 3 / 4, 8192);
}

processMemoryGuard::processMemoryGuard(int64_t limit_mb, std::shared_ptr<base::Clock> clock,
                                       std::shared_ptr<MemorySource> mem)
    : enabled_(limit_mb > 0),
      limitMB_(limit_mb > 0 ? limit_mb : 0),
      clock_(clock ? std::move(clock) : base::SystemClock()),
      mem_(mem ? std::move(mem) : SystemMemorySource()) {
  // Made before the check for a disabled guard, because the destructor calls `endLife_` in either
  // case.
  auto [life, end] = base::WithCancel(base::Context::Background());
  life_ = life;
  endLife_ = end;
  if (!enabled_) return;
  softLimitBytes_ = applySoftMemoryLimit(limit_mb * kMiB);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stopMonitor_ = cancel;
  // Started last, since the monitor reads the limit, clock and memory source through `this` from
  // its own task.
  monitor_.Go(ctx, [this](const base::Context& c) { monitorLoop(c); });
}

// Stop ends the monitor but not a sustained pass, which may still be asleep. Ending `life_` cuts
// that sleep short, and the wait keeps the members alive until the task has let go of `this`.
processMemoryGuard::~processMemoryGuard() {
  Stop();
  endLife_();
  sustained_.Wait();
}

int64_t processMemoryGuard::applySoftMemoryLimit(int64_t bytes) {
  if (bytes <= 0) return std::numeric_limits<int64_t>::max();
  int64_t inUse = static_cast<int64_t>(mem_->HeapInUseBytes());
  // The floor keeps the value above what is already in use: with 1000 MiB in use, a request for
  // 100 MiB becomes 1000 + 250 + 64 = 1314 MiB.
  return std::max(bytes, inUse + inUse / 4 + 64 * kMiB);
}

// The candidate comes from the total, not from the current limit, so repeated ticks do not shrink
// it step by step. With a total of 8000, 1999 available gives 4000, 2000 gives 5600 and 4000 gives
// 8000. An unknown figure leaves the limit as it is, and the final min keeps it from rising again.
int64_t processMemoryGuard::computeDynamicMemoryLimit(int64_t current_mb) {
  int64_t avail = mem_->AvailableMB();
  if (avail <= 0) return current_mb;
  int64_t total = mem_->TotalMB();
  if (total <= 0) return current_mb;
  int64_t candidate = total;
  if (avail < total / 4) {
    candidate = total / 2;
  } else if (avail < total / 2) {
    candidate = total * 7 / 10;
  }
  return std::min(candidate, current_mb);
}

bool processMemoryGuard::workingSetTrimWorthwhile(int64_t process_mb) {
  int64_t inUseMB = static_cast<int64_t>(mem_->HeapInUseBytes()) / kMiB;
  return inUseMB * 5 / 4 + 64 < process_mb;
}

// `paused_` changes outside `mu_`, so the lock matters here: a waiter holds it from its last check
// of the flag until it sleeps, and without it a notification could fall into that gap and be lost.
void processMemoryGuard::broadcast() {
  std::lock_guard lk(mu_);
  waitCond_.notify_all();
}

void processMemoryGuard::reclaim() { mem_->ReclaimHeap(); }

// Sleep returns false once `ctx` ends, which leaves the loop without a crash text. Only an
// exception out of a tick reaches the part below.
void processMemoryGuard::monitorLoop(const base::Context& ctx) {
  auto crash = base::CatchPanic([&] {
    while (clock_->Sleep(ctx, kMonitorInterval)) monitorTick();
  });
  if (!crash) return;
  memLog().Error("ProcessMemoryGuard monitor panicked", {{"error", *crash}});
  // Nobody may stay paused behind a monitor that no longer runs.
  paused_.store(false);
  broadcast();
}

// The limit is adjusted first, so the same tick already measures against the lowered value. The
// gap between pausing and resuming prevents flapping: with a limit of 1000, 1001 pauses, 800 stays
// paused and 799 resumes.
void processMemoryGuard::monitorTick() {
  int64_t limit = limitMB_.load();
  if (int64_t adjusted = computeDynamicMemoryLimit(limit); adjusted != limit) {
    limitMB_.store(adjusted);
    limit = adjusted;
  }
  int64_t used = mem_->ProcessMB();
  if (used > limit) {
    // The exchange logs once per pause, while the reclaim below repeats on each tick above the
    // limit.
    if (!paused_.exchange(true)) {
      memLog().Info("process memory exceeds limit, pausing workers", {{"memory_mb", used}, {"limit_mb", limit}});
    }
    reclaim();
    int64_t now = clock_->Now().Unix();
    // With ticks 5 s apart, a trim at second 100 blocks those up to 125 and allows the one at 130.
    if (now - lastTrimAt_.load() > kTrimSpacingSec && workingSetTrimWorthwhile(used)) {
      mem_->TrimWorkingSet();
      lastTrimAt_.store(now);
    }
  } else if (paused_.load() && used < limit * 8 / 10) {
    paused_.store(false);
    memLog().Info("process memory below threshold, resuming workers", {{"memory_mb", used}});
  }
  broadcast();
}

// The caller is held for the 50 ms between the two reclaims, or less if the guard's life ends. The
// figures are signed, so `freed_mb` goes negative when other threads allocate more than was freed.
void processMemoryGuard::TrimMemory() {
  if (!enabled_) return;
  int64_t before = static_cast<int64_t>(mem_->HeapInUseBytes());
  reclaim();
  clock_->Sleep(life_, kSecondPassDelay);
  reclaim();
  mem_->TrimWorkingSet();
  int64_t after = static_cast<int64_t>(mem_->HeapInUseBytes());
  memLog().Info("TrimMemory", {{"alloc_mb", after / kMiB},
                               {"sys_mb", static_cast<int64_t>(mem_->HeapObtainedBytes()) / kMiB},
                               {"freed_mb", (before - after) / kMiB}});
  bool expected = false;
  // One caller wins the flag and starts the sustained pass; a call made while it runs returns here
  // with its own reclaims done.
  if (!sustainedRun_.compare_exchange_strong(expected, true)) return;
  sustained_.Go(
      life_,
      [this](const base::Context& ctx) {
        // Clears the flag on each way out, including the early return when `life_` ends, so that a
        // later TrimMemory can start a new pass.
        struct clearFlag {
          std::atomic<bool>& f;
          ~clearFlag() { f.store(false); }
        } clear{sustainedRun_};
        for (int i = 0; i < kSustainedPasses; ++i) {
          if (!clock_->Sleep(ctx, kSustainedInterval)) return;
          reclaim();
        }
        memLog().Info("TrimMemory sustained done",
                      {{"alloc_mb", static_cast<int64_t>(mem_->HeapInUseBytes()) / kMiB},
                       {"sys_mb", static_cast<int64_t>(mem_->HeapObtainedBytes()) / kMiB}});
      },
      [this](const std::string& what) {
        sustainedRun_.store(false);
        memLog().Error("TrimMemory sustained GC panicked", {{"error", what}});
      });
}

void processMemoryGuard::TrimMemoryLight() {
  if (enabled_) reclaim();
}

void processMemoryGuard::WaitIfPaused() { WaitIfPausedCtx(base::Context::Background()); }

void processMemoryGuard::WaitIfPausedCtx(const base::Context& ctx) {
  if (!enabled_) return;
  // A context that ends wakes its waiter at once rather than at the next
  // monitor tick.
  auto reg = ctx.OnDone([this] { broadcast(); });
  // When not paused, no lock is taken. The second check under `mu_` pairs with `broadcast`, and a
  // spurious wake-up merely goes round the loop. A return because `ctx` ended does not mean that
  // the pause is over; the caller has to check its own context.
  while (paused_.load()) {
    std::unique_lock lk(mu_);
    if (!paused_.load()) break;
    if (ctx.Done()) return;
    waitCond_.wait(lk);
    if (ctx.Done()) return;
  }
}

// Waiters are released before the wait for the monitor, so they need not sit through a tick in
// progress. A disabled guard has no `stopMonitor_` to call.
void processMemoryGuard::Stop() {
  if (stopped_.exchange(true)) return;
  if (enabled_) stopMonitor_();
  paused_.store(false);
  broadcast();
  monitor_.Wait();
}

std::shared_ptr<processMemoryGuard> NewProcessMemoryGuard(int64_t limit_mb, std::shared_ptr<base::Clock> clock,
                                                          std::shared_ptr<MemorySource> mem) {
  return std::make_shared<processMemoryGuard>(limit_mb, std::move(clock), std::move(mem));
}

}  // namespace tarnel::safety
