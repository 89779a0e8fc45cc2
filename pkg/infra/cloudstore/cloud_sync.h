// The copy of a snapshot's blobs from a local repository to a cloud
// repository, through the cached cloud store of that repository.
//
// SyncOMBRELToCloud collects every blob hash the manifest references (chunk
// hashes of chunked files, the content hash of the others) and the caller's
// extra hashes, prepares the store's blob index (load, validate, rebuild when
// empty), lets a backend that creates folders make the blob folders first,
// and runs a pool of worker tasks that copy each blob the repository lacks:
//
//   both keys, equal         the stored record, byte for byte (streamed)
//   both keys, different     decrypted with the local key, encrypted again
//   only the cloud key       the stored record, encrypted with the cloud key
//   no key                   the stored record unchanged
//   only the local key       refused before any blob: the blobs would land
//                            decrypted in third-party storage
//
// No error means that every hash of the set is present in the cloud
// repository; callers upload a manifest only then. A blob that fails does
// not stop the others until 50 have failed (decrypt failures count as failed
// blobs but not towards that limit); a permanent authorisation failure stops
// the sync at once. The abort and partial-failure errors carry the notes of
// the first three failures ("hash=<16 hex> err=<error>"), so the cause of an
// abort can be told. The call returns only after every task it started has
// stopped; cancellation reaches the requests in flight through the context.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ombrel-core/simple/manifest.h"
#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/infra/cloudstore/cached_cloud_blob_store.h"

namespace tarnel::cloudstore {

// A local key with no key for the cloud repository: nothing is uploaded.
inline const base::ErrorKind ErrCloudSyncPlaintextRefused{
    "cloud sync refused: the local repository is encrypted and no key is stored for the cloud repository"};

struct CloudSyncConfig {
  int64_t SourceID = 0;        // for log records
  std::string CloudID;         // carried, not used by the sync
  std::string SourceName;      // carried, not used by the sync
  std::string LocalRepoPath;   // root of the local repository holding the blobs
  base::SecretBytes LocalKey;  // empty: the local repository is not encrypted
  base::SecretBytes CloudKey;  // empty: the cloud repository is not encrypted
  // Set by the caller only when both keys are non-empty and equal.
  bool SameKey = false;
  // Handed to the engine's encryptor and decryptor; below 1: 4 MiB.
  int64_t ChunkSize = 0;
  std::string SessionID;  // for log records
  // Upper bound of worker tasks; 0 or less: none of the caller's.
  int MaxWorkers = 0;
  std::set<std::string> ExtraHashes;  // copied besides the manifest's
  // The processor count the worker count follows; 0 or less: the machine's.
  int Processors = 0;
};

struct CloudSyncResult {
  int Uploaded = 0;
  int Skipped = 0;         // already present
  int Failed = 0;          // decrypt failures included
  int DecryptSkipped = 0;  // left out because the local key could not decrypt them
  int64_t Bytes = 0;       // uploaded, as uploaded
  // From the start to the completion; 0 when aborted or cancelled.
  base::Duration Duration{0};
  // Stopped early: permanent authorisation failure, or 50 failures.
  bool Aborted = false;
  std::vector<std::string> FailedHashes;    // in the order the outcomes arrived
  std::vector<std::string> UploadedHashes;  // in the order the outcomes arrived
};

// The result is complete also beside an error.
struct CloudSyncOutcome {
  CloudSyncResult result;
  base::Status err;
};

CloudSyncOutcome SyncOMBRELToCloud(const base::Context& ctx, const ombrel::simple::Manifest& manifest,
                                   CachedCloudBlobStore& store, CloudSyncConfig config);

// The hashes a manifest references: of each file its chunks' hashes when it
// has chunks, else its content hash; empty hashes left out.
std::set<std::string> ManifestBlobHashes(const ombrel::simple::Manifest& manifest);

// The number of worker tasks: the processors, at least 2 and at most 8,
// lowered to maxWorkers when that is above 0 and smaller.
int SyncWorkerCount(int processors, int maxWorkers);

// Failures (other than decrypt failures) that abort the sync.
inline constexpr int kCloudSyncMaxFailures = 50;
// How long outcomes are drained after an abort or a cancellation before a
// warning that workers are still running (the sync waits for them still).
inline constexpr base::Duration kCloudSyncDrainWarnAfter = std::chrono::seconds(10);

}  // namespace tarnel::cloudstore
