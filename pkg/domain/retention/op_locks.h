// The repository operation locks: one exclusive lock per key (a local
// repository path exactly as the caller holds it, or "cloud:<backend id>"),
// shared by every operation that writes into or deletes from a repository
// (backup, cloud sync, retention apply, clean-up, deletion, garbage
// collection, verification). Any two acquisitions under one key exclude
// each other whatever their operation names; the name only tells who holds
// the lock. One table per process; safe to call from any task at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace tarnel::retention {

// Frees the lock; a second call does nothing.
using ReleaseFunc = std::function<void()>;

class RepoOpLocker {
 public:
  virtual ~RepoOpLocker() = default;
  // The try form: the lock when it is free at this moment, else
  // "repo %s busy: %s in progress" (last element of the key, the holder's
  // operation). Never queues.
  virtual base::Result<ReleaseFunc> AcquireRepoOpLock(const std::string& key, const std::string& op) = 0;
  // The waiting form: waits without a time limit until the lock is free or
  // ctx ends; then the context's error, and no lock is held for the caller.
  virtual base::Result<ReleaseFunc> AcquireRepoOpLockWait(const base::Context& ctx, const std::string& key,
                                                          const std::string& op) = 0;
  // The operation holding the key's lock; "" when it is free.
  virtual std::string Holder(const std::string& key) = 0;
};

std::shared_ptr<RepoOpLocker> NewRepoOpLocks();

}  // namespace tarnel::retention
