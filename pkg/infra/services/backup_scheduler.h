// The backup slots of the backup service's scheduler: how many backups may
// run at once, which sources hold a slot, and waiting for a free one. The
// settings service resizes the limit at run time through ResizeConcurrency.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "pkg/base/context.h"
#include "pkg/domain/config/settings.h"

namespace tarnel::services {

inline constexpr int kMinBackupConcurrency = 2;
inline constexpr int kMaxBackupConcurrency = 8;

class backupScheduler {
 public:
  // The limit starts at the settings' maximum of parallel backups (4
  // without settings), raised to 2 when lower.
  explicit backupScheduler(config::SettingsService* settings);

  // Waits until a slot is free or ctx ends; false when ctx ended or the
  // source already holds a slot. Waiters are served in no fixed order.
  bool AcquireSlot(const base::Context& ctx, int64_t source_id);
  // Gives the source's slot back; nothing when it holds none.
  void ReleaseSlot(int64_t source_id, bool forced);
  // Clamps to 2..8, applies at once (also to backups already waiting) and
  // cancels nothing.
  void ResizeConcurrency(int n);
  int ActiveBackupCount();
  int MaxConcurrency();

 private:
  std::mutex mu_;
  std::condition_variable concurrencyCond_;
  int concurrency_;
  int activeCount_ = 0;
  std::unordered_map<int64_t, bool> activeSources_;
};

}  // namespace tarnel::services
