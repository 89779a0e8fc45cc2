// The process memory guard: keeps the server within a memory limit. Every
// 5 s its monitor lowers the limit when the machine runs short of free
// memory, raises a pause flag while the process is above the limit (workers
// wait on it through WaitIfPaused), runs reclaim passes and, at most every
// 30 s, trims the working set when the process holds clearly more than its
// heap in use. TrimMemory, called by the backup service after each result,
// reclaims at once and starts a sustained pass of six more reclaims 5 s
// apart. A guard with a limit of 0 or less does nothing.
//
// glibc's allocator has no soft heap limit: the guard computes the value
// (SoftLimitBytes) and sets nothing. All operations may be called from any
// task at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/task.h"
#include "pkg/domain/safety/safety.h"

namespace tarnel::safety {

// The memory figures and reclaim passes the guard works with; the real one
// reads /proc and the allocator, tests give their own. Called from the
// monitor and from TrimMemory's callers at once.
class MemorySource {
 public:
  virtual ~MemorySource() = default;
  // The larger of the working set and the private memory of this process.
  virtual int64_t ProcessMB() = 0;
  // Available and total physical memory; 0 when unknown.
  virtual int64_t AvailableMB() = 0;
  virtual int64_t TotalMB() = 0;
  // Heap bytes allocated and not released; heap bytes obtained from the
  // system.
  virtual uint64_t HeapInUseBytes() = 0;
  virtual uint64_t HeapObtainedBytes() = 0;
  // Returns free heap memory to the system.
  virtual void ReclaimHeap() = 0;
  // Empties the working set of the process.
  virtual void TrimWorkingSet() = 0;
};
// fsutil's memory queries, mallinfo2 and the platform's heap trim.
std::shared_ptr<MemorySource> SystemMemorySource();

// The start-up limit: three quarters of the total physical memory in MiB
// (6144 when unknown), at most 8192.
int64_t StartupMemoryLimitMB(int64_t total_mb);

class processMemoryGuard final : public ProcessMemoryGuard {
 public:
  processMemoryGuard(int64_t limit_mb, std::shared_ptr<base::Clock> clock, std::shared_ptr<MemorySource> mem);
  ~processMemoryGuard() override;

  void TrimMemory() override;
  void TrimMemoryLight() override;
  void WaitIfPaused() override;
  void WaitIfPausedCtx(const base::Context& ctx) override;
  void Stop() override;
  int64_t LimitMB() const override { return limitMB_.load(); }

  bool Paused() const { return paused_.load(); }
  bool SustainedRunning() const { return sustainedRun_.load(); }
  int64_t SoftLimitBytes() const { return softLimitBytes_; }

  // The limit after one adjustment to the machine's free memory: half the
  // total below a quarter free, 70 % below half free, else the total; never
  // above the current limit.
  int64_t computeDynamicMemoryLimit(int64_t current_mb);
  // The soft limit for a value in bytes: the value, at least heap in use
  // plus a quarter plus 64 MiB; no limit (INT64_MAX) for 0 or less.
  int64_t applySoftMemoryLimit(int64_t bytes);
  // Whether the process holds more than 5/4 of its heap in use plus 64 MiB.
  bool workingSetTrimWorthwhile(int64_t process_mb);

 private:
  void monitorLoop(const base::Context& ctx);
  void monitorTick();
  void broadcast();
  void reclaim();

  const bool enabled_;
  std::atomic<int64_t> limitMB_;
  int64_t softLimitBytes_ = 0;
  std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<MemorySource> mem_;
  std::mutex mu_;
  std::condition_variable waitCond_;
  std::atomic<bool> paused_{false};
  std::atomic<int64_t> lastTrimAt_{0};
  std::atomic<bool> sustainedRun_{false};
  std::atomic<bool> stopped_{false};
  base::CancelFunc stopMonitor_;
  base::WaitGroup monitor_;
  // Ends the sustained passes when the guard goes away.
  base::Context life_ = base::Context::Background();
  base::CancelFunc endLife_;
  base::WaitGroup sustained_;
};

// The guard with its monitor running (when the limit is positive); a null
// clock or source means the real ones.
std::shared_ptr<processMemoryGuard> NewProcessMemoryGuard(int64_t limit_mb,
                                                          std::shared_ptr<base::Clock> clock = nullptr,
                                                          std::shared_ptr<MemorySource> mem = nullptr);

}  // namespace tarnel::safety
