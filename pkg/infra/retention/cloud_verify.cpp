// Checks of a cloud repository: the sampled verification behind VerifyRepo
// for cloud paths, and the existence check a full cloud collection makes
// before it deletes. Both only read.
#include <chrono>

#include "ombrel-core/simple/blob_decode.h"
#include "ombrel-core/simple/layout.h"
#include "pkg/base/format.h"
#include "pkg/domain/cloud/cache_dir.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/retention/cloud_internal.h"
#include "pkg/infra/retention/gc_guards.h"
#include "pkg/infra/retention/internal.h"
#include "pkg/infra/retention/service.h"

namespace tarnel::retention {

using internal::RLog;
using internal::ShortHash;

namespace {

// Upper bound handed to sampleStrings by verifyRepoCloud. TotalBlobs still counts the whole alive
// set, so in a larger repository the verified, missing and corrupt counts add up to the sample and
// not to the total.
constexpr size_t kCloudVerifySample = 500;
// These three go to checkAliveSample as one brace list, in this order. They share a type, so
// swapping two of them would still compile.
constexpr size_t kPreCloudSample = 50;
constexpr size_t kPreCloudSampleLarge = 200;
constexpr size_t kPreCloudLargeSet = 10000;

}  // namespace

// Wraps the backend of a cloud path in a new blob store. verifyRepoCloud closes what it gets from
// here through CloseOnExit.
base::Result<std::shared_ptr<cloudstore::CloudBlobStore>> RetentionService::createCloudBlobStore(
    const base::Context& ctx, const std::string& path) {
  auto backend = createCloudBackend(ctx, path);
  if (!backend.ok()) return base::Errorf("create cloud backend: %w", backend.error());
  return std::make_shared<cloudstore::CloudBlobStore>(*backend, "");
}

// Gives three outcomes that verifyRepoCloud sorts by: true is intact, false is read but not
// decodable to its hash, and an error means the blob or its key could not be obtained.
base::Result<bool> RetentionService::verifyCloudBlobHash(const base::Context& ctx, cloudstore::CloudBlobStore& store,
                                                         const std::string& path, const std::string& hash) {
  auto data = store.Get(ctx, hash);
  if (!data.ok()) return data.error();
  base::SecretBytes key;
  // Only an encrypted record needs the key store. For a plain blob the key stays empty, so a
  // repository without encryption is verified with no key store at all.
  if (ombrel::simple::IsBlobRecord(*data)) {
    if (!d_.keyStore || !d_.keyStore->HasKey(ctx, path)) return base::Error("encrypted blob but no key available");
    auto loaded = d_.keyStore->LoadKey(ctx, path);
    if (!loaded.ok()) return base::Errorf("load key: %w", loaded.error());
    // Stopping here keeps a key problem an error. Passed on to the decoder, it could come back as
    // false and count an undamaged blob as corrupt.
    if (loaded->empty()) return base::Error("load key: empty key");
    key = std::move(*loaded);
  }
  // The one decoder of stored blobs: the plain or decrypted bytes are the
  // content when their hash matches, else they are decompressed and checked
  // again. A record that was read but fails to decrypt is corrupt, not
  // missing: the bytes are there and wrong.
  auto plain = ombrel::simple::DecodeStoredBlob(*data, key.view(), hash);
  if (!plain.ok()) {
    RLog().Warn("VerifyRepo: cloud blob does not decode to its hash",
                {{"blob", ShortHash(hash)}, {"error", plain.error()}});
    return false;
  }
  return true;
}

base::Result<VerifyRepoResult> RetentionService::verifyRepoCloud(const base::Context& ctx, const std::string& path) {
  // Without the cloud services the result is empty instead of an error, and neither the verify log
  // nor a collection halt is touched.
  if (!d_.cloudBackendRepo || !d_.backendFactory) return VerifyRepoResult{};
  RLog().Info("VerifyRepo: starting hash-level verification for cloud repo", {{"repo", path}});
  const auto start = std::chrono::steady_clock::now();
  const int64_t id = repository::ParseCloudPath(path).BackendID;
  auto record = d_.cloudBackendRepo->GetByID(ctx, id);
  if (!record.ok() || !*record) return base::Errorf("cloud backend %d not found", id);
  auto store = createCloudBlobStore(ctx, path);
  if (!store.ok()) return base::Errorf("create cloud blob store for verify: %w", store.error());
  // Closes the store on each return below, the error returns included.
  internal::CloseOnExit<cloudstore::CloudBlobStore> closer(*store);

  // Without its key an encrypted repository would report every blob
  // unreadable: refuse before any sample.
  auto keyObject = (*store)->backend().Exists(ctx, ombrel::simple::KeyFileKey());
  if (!keyObject.ok()) return base::Errorf("check repository key: %w", keyObject.error());
  // The key object in the backend marks the repository as encrypted. When it is absent the key
  // store is not asked, and verification goes on without a key.
  if (*keyObject && (!d_.keyStore || !d_.keyStore->HasKey(ctx, path))) {
    return base::Errorf("repository %s is locked: unlock it to verify", path);
  }

  auto alive = computeAliveBlobsFromStore(ctx, **store, id, false);
  if (!alive.ok()) return base::Errorf("compute alive blobs: %w", alive.error());
  VerifyRepoResult res;
  res.TotalBlobs = static_cast<int64_t>(alive->size());
  const std::vector<std::string> all(alive->begin(), alive->end());
  const auto sample = sampleStrings(all, kCloudVerifySample);
  for (const auto& h : sample) {
    // A cancelled run returns before the verify log and the lifting of the halt, so a partly
    // checked sample never passes for a clean one.
    if (ctx.Done()) return base::Errorf("verify aborted: %w", ctx.Err().error());
    auto intact = verifyCloudBlobHash(ctx, **store, path, h);
    if (!intact.ok()) {
      // Also takes blobs that exist but could not be fetched or whose key failed to load. With 500
      // sampled, 497 intact, 2 undecodable and 1 failed download, the result is 497 verified, 2
      // corrupt and 1 missing, and the halt stays.
      res.MissingBlobs.push_back(h);
      RLog().Error("VerifyRepo: cloud blob missing or unreadable", {{"blob", ShortHash(h)}, {"error", intact.error()}});
    } else if (*intact) {
      ++res.VerifiedBlobs;
    } else {
      res.CorruptBlobs.push_back(h);
      RLog().Error("VerifyRepo: CORRUPT cloud blob", {{"blob", ShortHash(h)}});
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  res.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const auto missing = static_cast<int64_t>(res.MissingBlobs.size());
  const auto corrupt = static_cast<int64_t>(res.CorruptBlobs.size());
  RLog().Info("VerifyRepo: completed for cloud repo (sampled)",
              {{"repo", path},
               {"total", res.TotalBlobs},
               {"sampled", sample.size()},
               {"verified", res.VerifiedBlobs},
               {"missing", missing},
               {"corrupt", corrupt},
               {"duration", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed)}});
  writeVerifyLog(ctx, path, missing, corrupt);
  // A clean sample lifts the halt of the backend's collections.
  if (missing == 0 && corrupt == 0 && id > 0) liftGCHalt(ctx, cloudGCHaltKey(id), path);
  return res;
}

// Samples the blobs that are both alive and in the given listing, and returns an error when that
// check fails. An OK status can also mean that there was nothing to sample.
base::Status RetentionService::preCloudGCVerify(const base::Context& ctx, cloudstore::CloudBlobStore& store,
                                                const std::unordered_set<std::string>& alive,
                                                const std::vector<ombrel::simple::BlobInfo>& blobs, int64_t backendID) {
  if (alive.empty()) return base::OkStatus();
  auto log = RunCloudLog(backendID);
  std::vector<std::string> present;
  for (const auto& b : blobs) {
    if (alive.count(b.Hash)) present.push_back(b.Hash);
  }
  // Both cases return OK and differ only in the log. With 1200 alive hashes, an empty listing
  // takes the first branch; a listing of 300 blobs, none of them alive, takes the second.
  if (present.empty()) {
    if (blobs.empty()) {
      log.Info("pre-GC verify: no orphan blobs (incremental mode), skipping verify", {{"alive", alive.size()}});
    } else {
      log.Info("pre-GC verify: no alive blobs found in cloud blob list, skipping verify",
               {{"alive", alive.size()}, {"cloud_blobs", blobs.size()}});
    }
    return base::OkStatus();
  }
  // Adapter that gives checkAliveSample access to the store; this method asks for no deletion
  // through it.
  storeDeleter deleter(store);
  auto check = checkAliveSample(ctx, deleter, present, {kPreCloudSample, kPreCloudSampleLarge, kPreCloudLargeSet},
                                base::Format("cloud:%d", backendID), "runcloudgc", log, "cloud store");
  if (!check.ok()) return check.error();
  log.Info("pre-GC verify passed",
           {{"sampled", check->examined}, {"alive_in_cloud", present.size()}, {"alive_total", alive.size()}});
  return base::OkStatus();
}

}  // namespace tarnel::retention
