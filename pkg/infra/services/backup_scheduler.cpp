// Backup slots.
#include "pkg/infra/services/backup_scheduler.h"

#include "pkg/base/log.h"

namespace tarnel::services {

namespace {

// Brings a limit into the allowed range: 1 becomes 2, 20 becomes 8, 5 stays.
int clampSlots(int n) {
  if (n < kMinBackupConcurrency) return kMinBackupConcurrency;
  return n > kMaxBackupConcurrency ? kMaxBackupConcurrency : n;
}

base::Logger schedLog() { return base::Log().With({{"component", "scheduler"}}); }

}  // namespace

backupScheduler::backupScheduler(config::SettingsService* settings) {
  int n = settings ? settings->GetMaxConcurrentBackups(base::Context::Background()) : 4;
  concurrency_ = n < kMinBackupConcurrency ? kMinBackupConcurrency : n;
}

bool backupScheduler::AcquireSlot(const base::Context& ctx, int64_t source_id) {
  // Wake this waiter when its context ends. Registered before the lock is
  // taken: on an already ended context the callback runs at once.
  base::DoneRegistration watch = ctx.OnDone([this] {
    // Taking the lock keeps the wake-up from falling between a waiter's ctx.Done() check and its
    // wait, where it would be lost and the waiter could sleep on.
    std::lock_guard<std::mutex> lk(mu_);
    concurrencyCond_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu_);
  if (activeSources_.count(source_id)) {
    schedLog().Warn("slot already held by source, skipping", {{"source_id", source_id}});
    return false;
  }
  // Each wake-up checks both again: another waiter may have taken the slot, or the limit may have
  // changed.
  while (activeCount_ >= concurrency_) {
    if (ctx.Done()) return false;
    concurrencyCond_.wait(lk);
  }
  // An ended context wins even when a slot is free, so a cancelled backup does not start.
  if (ctx.Done()) return false;
  ++activeCount_;
  activeSources_[source_id] = true;
  schedLog().Debug("slot acquired:",
                   {{"concurrency", concurrency_}, {"source_id", source_id}, {"active", activeCount_}});
  return true;
}

void backupScheduler::ReleaseSlot(int64_t source_id, bool forced) {
  std::lock_guard<std::mutex> lk(mu_);
  // Makes a repeated release harmless: without it the count would drop for a slot another source
  // holds.
  if (!activeSources_.count(source_id)) return;
  if (activeCount_ > 0) --activeCount_;
  activeSources_.erase(source_id);
  if (forced) {
    schedLog().Debug("slot force-released for source", {{"source_id", source_id}, {"active", activeCount_}});
  } else {
    schedLog().Debug("slot released:",
                     {{"concurrency", concurrency_}, {"source_id", source_id}, {"active", activeCount_}});
  }
  // Wakes all waiters, because a single one might have an ended context and leave without using
  // the slot.
  concurrencyCond_.notify_all();
}

void backupScheduler::ResizeConcurrency(int n) {
  std::lock_guard<std::mutex> lk(mu_);
  concurrency_ = clampSlots(n);
  schedLog().Info("concurrency resized", {{"n", concurrency_}});
  // Raising the limit can admit several waiters at once; after a cut they find no room and wait
  // again.
  concurrencyCond_.notify_all();
}

int backupScheduler::ActiveBackupCount() {
  std::lock_guard<std::mutex> lk(mu_);
  return activeCount_;
}

int backupScheduler::MaxConcurrency() {
  std::lock_guard<std::mutex> lk(mu_);
  return concurrency_;
}

}  // namespace tarnel::services
