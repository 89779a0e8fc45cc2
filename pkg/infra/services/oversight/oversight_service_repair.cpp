// The oversight service's repair of missing blobs: each blob that the
// cached verification found missing in a local repository is copied, as
// stored, from another local repository of a source using it, when the
// target reads that record as its own: both repositories plain, or both
// encrypted under one master key (the keys compared in constant time from
// the key store). Records are checked against their hash before they are
// written. Also the forced full backup, forwarded to the backup service.
#include <filesystem>

#include "ombrel-core/simple/blob_decode.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/config/log_service.h"
#include "pkg/domain/source/source.h"
#include "pkg/domain/vault/vault.h"
#include "pkg/infra/services/oversight/oversight_internal.h"
#include "pkg/infra/services/oversight/oversight_service.h"

namespace tarnel::services {

using oversight_internal::OLog;

namespace {

// How a repository stores its records: plain, or encrypted under a key the
// key store holds (an encrypted repository without its key reads nothing).
struct repoKey {
  bool encrypted = false;
  std::optional<base::SecretBytes> key;  // set for an encrypted repository whose key is known
};

repoKey keyOf(const base::Context& ctx, vault::KeyStore* keys, const std::string& repo) {
  repoKey out;
  std::error_code ec;
  out.encrypted = std::filesystem::exists(ombrel::simple::KeyFilePath(repo), ec) || ec;
  if (!out.encrypted || !keys) return out;
  if (auto k = keys->LoadKey(ctx, repo); k.ok()) out.key = std::move(*k);
  return out;
}

// Whether the donor's records read in the target as the target's own.
bool sameStorage(const repoKey& target, const repoKey& donor) {
  if (target.encrypted != donor.encrypted) return false;
  if (!target.encrypted) return true;
  if (!target.key || !donor.key) return false;
  return base::ConstantTimeEqual(target.key->view(), donor.key->view());
}

}  // namespace

base::Result<std::vector<std::string>> oversightService::donorsOf(const base::Context& ctx, const std::string& target) {
  auto list = d_.sources->ListEnabled(ctx);
  if (!list.ok()) return base::Errorf("list sources: %w", list.error());
  std::vector<std::string> donors;
  for (const auto& s : *list) {
    auto paths = d_.sources->GetRepoPaths(ctx, s.ID);
    if (!paths.ok()) continue;
    if (std::find(paths->begin(), paths->end(), target) == paths->end()) continue;
    for (const auto& p : *paths) {
      if (p != target && !isCloudPath(p)) donors.push_back(p);
    }
  }
  return donors;
}

base::Result<oversight::RepairResult> oversightService::RepairMissingBlobs(const base::Context& ctx,
                                                                           const std::string& repo_path) {
  oversight::RepairResult res;
  res.RepoPath = repo_path;
  auto enabled = enabledRepoPaths(ctx);
  if (!enabled.ok()) return enabled.error();
  if (!enabled->count(repo_path)) {
    return base::Error::OfKind(oversight::ErrRepoNotInUse,
                               base::Format("repository %s is not used by any enabled source", repo_path));
  }

  auto verified = cachedVerifyRepo(ctx, repo_path);
  if (!verified) return res;  // nothing known yet: the verification was asked for
  res.VerifiedAt = verified->created.UnixMilli();
  const auto& missing = verified->result.MissingBlobs;
  if (missing.empty()) return res;
  res.MissingBlobs = static_cast<int64_t>(missing.size());

  auto donorPaths = donorsOf(ctx, repo_path);
  if (!donorPaths.ok()) return donorPaths.error();

  // A remote target takes no record; a donor that does not store records
  // as the target does is never read.
  std::vector<std::shared_ptr<ombrel::simple::LocalBlobStore>> donors;
  repoKey targetKey;
  if (!isCloudPath(repo_path)) {
    auto keys = keyStore();
    targetKey = keyOf(ctx, keys.get(), repo_path);
    for (const auto& p : *donorPaths) {
      if (sameStorage(targetKey, keyOf(ctx, keys.get(), p))) {
        donors.push_back(std::make_shared<ombrel::simple::LocalBlobStore>(p));
      }
    }
  }
  const base::ByteView key = targetKey.key ? targetKey.key->view() : base::ByteView();
  ombrel::simple::LocalBlobStore target(repo_path);

  for (const auto& hash : missing) {
    bool restored = false;
    for (size_t i = 0; i < donors.size() && !ctx.Done(); ++i) {
      auto record = donors[i]->Get(ctx, hash);
      if (!record.ok()) continue;
      if (!ombrel::simple::DecodeStoredBlob(*record, key, hash).ok()) continue;
      if (!target.Put(ctx, hash, *record).ok()) continue;
      restored = true;
      break;
    }
    if (restored) {
      ++res.RestoredBlobs;
    } else {
      res.StillMissingHashes.push_back(hash);
    }
  }
  res.StillMissing = static_cast<int64_t>(res.StillMissingHashes.size());
  if (res.RestoredBlobs > 0) {
    if (auto st = target.SyncBarrier(ctx); !st.ok()) {
      OLog().Error("repair: restored blobs not flushed", {{"repo", repo_path}, {"error", st.error()}});
    }
    // The verification no longer tells the repository's state.
    dropVerification(repo_path);
  }

  if (d_.logs) {
    // The row records what was done, also when the caller has gone since.
    const base::Context logCtx = base::WithoutCancel(ctx);
    const std::string errText = res.StillMissing > 0 ? base::Format("still_missing=%d", res.StillMissing) : "";
    if (auto st = d_.logs->WriteCleanupLog(logCtx, repo_path, "repair", res.RestoredBlobs + res.RepairedFromSource, 0,
                                           false, errText);
        !st.ok()) {
      OLog().Warn("repair: clean-up log not written", {{"repo", repo_path}, {"error", st.error()}});
    }
  }
  return res;
}

base::Status oversightService::ForceFullBackupForSource(const base::Context& ctx, int64_t source_id) {
  auto backups = backupService();
  if (!backups) return base::Error("backup service not available");
  return backups->ForceFullBackup(ctx, source_id);
}

}  // namespace tarnel::services
