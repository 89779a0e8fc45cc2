// The repository operation locks: one exclusive lock per key (a local
// repository path exactly as the caller holds it, or "cloud:<backend id>"),
// shared by every operation that writes into or deletes from a repository
// (backup, cloud sync, retention apply, clean-up, deletion, garbage
// collection, verification). Any two acquisitions under one key exclude
// each other whatever their operation names; the name only tells who holds
// the lock. One table per process; safe to call from any task at once.
//
// Each entry also carries the status that the garbage-collection queries
// report: the holder's start time (set by the try form only; a holder that
// came through the waiting form reports none), and the phase and counters
// of a running local collection, which its holder updates.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domain/retention/retention.h"

namespace tarnel::retention {

// Frees the lock; a second call does nothing.
using ReleaseFunc = std::function<void()>;

class RepoOpLocker {
 public:
  virtual ~RepoOpLocker() = default;
  // The try form: the lock when it is free at this moment, else
  // "repo %s busy: %s in progress" (last element of the key, the holder's
  // operation). Never queues. Sets the start time to now and clears the
  // phase and counters; its release clears all of them.
  virtual base::Result<ReleaseFunc> AcquireRepoOpLock(const std::string& key, const std::string& op) = 0;
  // The waiting form: waits without a time limit until the lock is free or
  // ctx ends; then the context's error, and no lock is held for the caller.
  // Sets and clears the operation name only.
  virtual base::Result<ReleaseFunc> AcquireRepoOpLockWait(const base::Context& ctx, const std::string& key,
                                                          const std::string& op) = 0;
  // The operation holding the key's lock; "" when it is free.
  virtual std::string Holder(const std::string& key) = 0;
  // True while any key is held by "gc", "cloud_gc" or "apply".
  virtual bool IsGCRunning() = 0;
  // For a key held by "gc" or "cloud_gc": the last counters with Running
  // set, RepoPath the key, the phase and the start time. Otherwise a zero
  // record. Never fails.
  virtual LocalGCStatus GetLocalGCStatus(const std::string& key) = 0;
  // Set the phase or the counters of a key that has an entry; a key never
  // locked is left alone. Called by the holder of the key's lock.
  virtual void updateGCPhase(const std::string& key, const std::string& phase) = 0;
  virtual void updateGCProgress(const std::string& key, const LocalGCStatus& status) = 0;
};

// The start times come from `clock`.
std::shared_ptr<RepoOpLocker> NewRepoOpLocks(std::shared_ptr<base::Clock> clock = base::SystemClock());

}  // namespace tarnel::retention
