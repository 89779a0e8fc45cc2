// The guards every garbage collection runs before it deletes, and the
// orphan selection and parallel deletion they all share.
//
// A blob is deleted only when the collection can show it unreferenced and
// old enough: a blob whose age is unknown (modification time 0) counts as
// young, and ages are measured from the start of the alive-set computation
// so that a blob written while the set was being computed is never a
// candidate of that run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ombrel-core/simple/blob_store.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/domain/retention/op_locks.h"
#include "pkg/domain/retention/retention.h"
#include "pkg/domain/retention/service.h"

namespace tarnel::retention {

// The two store operations that deletion and its checks need. The local
// blob store and the cloud blob store both serve; Delete of a blob that an
// Object Lock protects returns cloud::ErrObjectLocked.
class blobDeleter {
 public:
  virtual ~blobDeleter() = default;
  virtual base::Status Delete(const base::Context& ctx, const std::string& hash) = 0;
  virtual base::Result<bool> Exists(const base::Context& ctx, const std::string& hash) = 0;
};

// A blobDeleter over an engine store (not owned; it must outlive this).
class storeDeleter : public blobDeleter {
 public:
  explicit storeDeleter(ombrel::simple::SimpleBlobStore& store) : store_(store) {}
  base::Status Delete(const base::Context& ctx, const std::string& hash) override { return store_.Delete(ctx, hash); }
  base::Result<bool> Exists(const base::Context& ctx, const std::string& hash) override {
    return store_.Exists(ctx, hash);
  }

 private:
  ombrel::simple::SimpleBlobStore& store_;
};

struct gcPreflightResult {
  bool Skipped = false;  // refused by the cooldown or the interval
  std::string Reason;
  std::vector<SafetyEvent> Events;
};

// The outcome of one collection run: a result (when hasResult) and an
// error, both at once when a refusal carries its events or alive blobs went
// missing after the deletion.
struct gcRun {
  GCResult result;
  bool hasResult = true;
  base::Status err;
};

// Takes a lock key and an op type; the try or the waiting form.
using lockAcquirer = std::function<base::Result<ReleaseFunc>(const std::string& key, const std::string& op)>;

// One orphan candidate.
struct orphan {
  std::string hash;
  int64_t size = 0;
};

// What deleteOrphanBlobs did.
struct orphanDeletion {
  int64_t candidates = 0;
  int64_t bytesFreed = 0;            // dry run: the candidates' total size
  std::vector<std::string> deleted;  // full hashes, in the order the deletions finished
  std::vector<std::string> errors;
  int64_t locked = 0;
  int64_t lockedBytes = 0;
};

// How many deletions run at once, and how often progress is logged.
inline constexpr int kGCDeleteWorkers = 20;
inline constexpr base::Duration kGCDeleteProgressEvery = std::chrono::seconds(30);
// The shortest cooldown after a backup, whatever the caller asks.
inline constexpr base::Duration kMinPostBackupCooldown = std::chrono::minutes(5);

}  // namespace tarnel::retention

namespace tarnel::retention {

// --- Sampled checks around a deletion ---

// At most n of the texts: all of them in their order when n covers the
// list, otherwise a fresh uniform sample.
std::vector<std::string> sampleStrings(const std::vector<std::string>& list, size_t n);

struct aliveSampleCheck {
  int64_t sampled = 0;  // the sample's size
  int64_t missing = 0;
  int64_t examined = 0;  // hashes whose existence was learnt
};
// Asks Exists for each hash of a sample; a failed check is neither missing
// nor examined. Stops early when the context ends.
aliveSampleCheck verifyAliveSample(const base::Context& ctx, blobDeleter& deleter,
                                   const std::vector<std::string>& hashes, size_t sampleSize, const std::string& label,
                                   const std::string& component);
// The sizes of a sampled check before a deletion: `small` hashes, or
// `large` when the list holds more than `largeAbove`.
struct aliveSampleSizes {
  size_t small = 0;
  size_t large = 0;
  size_t largeAbove = 0;
};
// The check before a deletion, of the local and the cloud collections: a
// first sample; when it was the small one and found a blob missing, a fresh
// large one decides instead (its warning goes to `log`). Fails when a blob
// of the deciding sample is missing (`where` names the store in the text)
// or a sampled hash could not be examined; else answers the counts.
base::Result<aliveSampleCheck> checkAliveSample(const base::Context& ctx, blobDeleter& deleter,
                                                const std::vector<std::string>& hashes, const aliveSampleSizes& sizes,
                                                const std::string& label, const std::string& component,
                                                const base::Logger& log, const std::string& where);
// Before a deletion: a sample of the alive set must exist, every sampled
// hash examined (100 of at most 10,000 hashes, expanded to 500 when one is
// missing; 500 above).
base::Status preGCVerify(const base::Context& ctx, blobDeleter& deleter, const std::unordered_set<std::string>& alive,
                         const std::string& repo);
// After a deletion: samples of the deleted (should be gone) and of the
// alive blobs (must be there). Findings go into the result; a missing alive
// blob is returned as an error, and its hash added to `missing` when given.
base::Status postGCVerify(const base::Context& ctx, blobDeleter& deleter, const std::unordered_set<std::string>& alive,
                          const std::vector<std::string>& deleted, GCResult& result,
                          std::vector<std::string>* missing = nullptr);

}  // namespace tarnel::retention
