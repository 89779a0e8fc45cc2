// Engine runs of a backup: the repositories of a source sorted into local
// folders and remote repositories, one engine pipeline per local repository
// under its operation lock, the presence check of every blob a new manifest
// references, the gathered outcome, the source registry saved again with the
// source's pins, notes and settings, the progress callback and directed runs.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_set>

#include "ombrel-core/simple/keyfile.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/rate_limited_store.h"
#include "ombrel-core/simple/registry.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/format.h"
#include "pkg/domain/pathutil/pathutil.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/infra/logutil/logutil.h"
#include "pkg/infra/services/backup/backup_service_impl.h"
#include "pkg/infra/services/source/source_registry_meta.h"
#include "pkg/infra/services/source/source_registry_updater.h"

namespace tarnel::services {

namespace {

using namespace std::chrono_literals;
namespace simple = ombrel::simple;

constexpr auto kLockWarnAfter = 3s;

bool fileExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string baseName(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto slash = s.find_last_of('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

int64_t wholeMillis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

std::vector<std::string> manifestBlobHashes(const simple::CompactManifest& m) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> all;
  auto add = [&](const std::string& h) {
    if (!h.empty() && seen.insert(h).second) all.push_back(h);
  };
  for (size_t i = 0; i < m.FileCount(); ++i) {
    const simple::FileEntry f = m.ExpandFile(i);
    if (!f.Chunks.empty()) {
      for (const auto& c : f.Chunks) add(c.Hash);
    } else {
      add(f.ContentHash);
    }
  }
  return all;
}

void ombrelBackupState::addSuccess(const std::string& repo, const simple::PipelineResult& r) {
  const auto& m = r.Snapshot->Header();
  auto t = base::ParseRFC3339(m.Timestamp);
  int64_t when = t.ok() ? t->UnixMicro() : 0;
  if (when > result.SnapshotTime) result.SnapshotTime = when;
  manifests.push_back(r.Snapshot);
  if (m.Stats.TotalSize > result.BytesTotal) result.BytesTotal = m.Stats.TotalSize;
  int64_t files = int64_t(r.NewFiles) + r.ChangedFiles + r.UnchangedFiles;
  result.FilesBackedUp = files;
  // The same source tree is written to each repository: its counts are the
  // first repository's, not a sum (each repository's are in repoResults).
  // Bytes written and time add up over the repositories.
  if (manifests.size() == 1) {
    result.NewFiles = r.NewFiles;
    result.ChangedFiles = r.ChangedFiles;
    result.DeletedFiles = r.DeletedFiles;
    result.BytesNew = r.UploadedBytes;
    result.FailedFiles = r.FailedFiles;
    result.LockedFiles = r.LockedFiles;
    result.FailedPaths = r.FailedPaths;
    result.FailedErrors = r.FailedErrors;
    result.LockedPaths = r.LockedPaths;
    result.DirCount = static_cast<int64_t>(r.Snapshot->DirCount()) - (r.Snapshot->DirIndex("") ? 1 : 0);
    result.SkippedLinks = r.SkippedLinks;
    result.SkippedLinkPaths = r.SkippedLinkPaths;
    result.WarningCount = r.SkippedLinks;
  }
  result.UploadedBytes += r.UploadedBytes;
  result.DurationMs += wholeMillis(r.Duration);
  backup::RepoBackupResult e;
  e.RepoPath = repo;
  e.Status = "complete";
  e.FileCount = files;
  e.TotalSize = m.Stats.TotalSize;
  e.DurationMs = wholeMillis(r.Duration);
  e.DeletedCount = r.DeletedFiles;
  e.NewFiles = r.NewFiles;
  e.ChangedFiles = r.ChangedFiles;
  e.NewBytes = r.UploadedBytes;
  e.ManifestFileName = baseName(m.FilePath);
  repoResults.push_back(e);
}

void ombrelBackupState::addError(const std::string& repo, const base::Error& err) {
  backup::RepoBackupResult e;
  e.RepoPath = repo;
  e.Status = "error";
  e.Error = err.message();
  repoResults.push_back(e);
  allErrors.push_back(base::Format("%s: %v", repo, err));
  allErrorValues.push_back(err);
  failedRepoPaths.push_back(repo);
}

runOutcome backupService::runOMBRELBackup(const base::Context& ctx, const source::Source& src,
                                          const std::string& scanPath, const std::string& overlayDir,
                                          const std::string& sessionID) {
  runOutcome out;
  if (src.RepoPaths.empty()) {
    out.err = base::Errorf("no repository paths configured for source %d", src.ID);
    return out;
  }
  bool forceFull = scheduler.IsForceFull(src.ID);
  if (forceFull) scheduler.ClearForceFull(src.ID);
  ombrelBackupState state;
  state.result.SourceID = src.ID;
  state.result.RepoPaths = src.RepoPaths;
  state.result.Status = "complete";
  std::vector<std::string> locals, remotes;
  for (const auto& p : src.RepoPaths) {
    if (repository::IsRemotePath(p)) {
      if (d.RepositoryRepo) {
        auto rec = d.RepositoryRepo->GetByPath(ctx, p);
        if (rec.ok() && rec->has_value() && (*rec)->UnreachableAt > 0) {
          backupLog().Warn(
              "cloud repo marked unreachable, attempting sync anyway",
              {{"source_id", src.ID}, {"repo", p}, {"reason", (*rec)->UnreachableMsg}, {"session_id", sessionID}});
        }
      }
      remotes.push_back(p);
    } else {
      locals.push_back(p);
    }
  }
  auto runLog = base::Log();
  if (!remotes.empty() && locals.empty()) {
    std::string cache = base::Format("%s/local-repos/%d", d.DataDir, src.ID);
    std::error_code ec;
    std::filesystem::create_directories(cache, ec);
    if (!simple::IsQZRepo(cache)) {
      if (auto st = simple::InitRepo(cache, "default"); !st.ok()) {
        runLog.Warn("OMBREL cloud-cache repo init failed",
                    {{"source_id", src.ID}, {"repo", cache}, {"error", st.error()}, {"session_id", sessionID}});
      }
    }
    locals.push_back(cache);
    runLog.Info("OMBREL backup using cloud-cache repo",
                {{"source_id", src.ID}, {"repo", cache}, {"session_id", sessionID}});
  }
  runLog.Info("OMBREL backup repo classification", {{"source_id", src.ID},
                                                    {"repo_paths", listText(src.RepoPaths)},
                                                    {"local_count", int64_t(locals.size())},
                                                    {"cloud_count", int64_t(remotes.size())},
                                                    {"local_repos", listText(locals)},
                                                    {"cloud_repos", listText(remotes)},
                                                    {"session_id", sessionID}});
  for (const auto& repo : locals) {
    auto release = lockRepoForBackup(ctx, repo, src.ID, sessionID);
    if (!release.ok()) {
      // The run never writes into a repository without its lock.
      state.addError(repo, base::Errorf("acquire repo operation lock: %w", release.error()));
      continue;
    }
    struct unlock {
      retention::ReleaseFunc fn;
      ~unlock() {
        if (fn) fn();
      }
    } guard{*release};
    runOMBRELBackupLocalRepo(ctx, src, repo, forceFull, scanPath, overlayDir, state, sessionID);
  }
  runLog.Info("OMBREL backup local repos done", {{"source_id", src.ID},
                                                 {"primary_manifest", state.primaryManifest != nullptr},
                                                 {"primary_local_repo", state.primaryLocalRepo},
                                                 {"cloud_repo_count", int64_t(remotes.size())},
                                                 {"session_id", sessionID}});
  bool allLocalFailed = state.failedRepoPaths.size() == locals.size();
  if (!remotes.empty() && state.primaryManifest && !allLocalFailed) {
    if (!d.Uploader) {
      // No upload is built into this program: the remote repositories get no
      // entry and no pending upload.
      backupLog().Warn("remote repositories not uploaded: no upload service",
                       {{"source_id", src.ID}, {"cloud_repos", listText(remotes)}, {"session_id", sessionID}});
    } else {
      for (const auto& r : remotes) {
        backup::RepoBackupResult e;
        e.RepoPath = r;
        e.Status = "syncing";
        e.FileCount = state.primaryManifest->Header().Stats.FileCount;
        e.TotalSize = state.primaryManifest->Header().Stats.TotalSize;
        state.repoResults.push_back(e);
      }
      state.result.CloudSyncPending = true;
      backupLog().Info("OMBREL backup starting async cloud sync", {{"source_id", src.ID},
                                                                   {"cloud_repos", listText(remotes)},
                                                                   {"primary_local_repo", state.primaryLocalRepo},
                                                                   {"session_id", sessionID}});
      // The upload reads the whole manifest: it is expanded for it alone.
      RemoteUploadJob job{
          src,     state.primaryManifest->Expand(),        state.primaryLocalRepo, state.primaryLocalKey, sessionID,
          remotes, std::make_shared<base::Channel<int>>(1)};
      out.targetsLatch = std::make_shared<TargetsLatchOpener>();
      out.targetsLatch->latch = job.TargetsRecorded;
      addActive();
      auto self = shared_from_this();
      base::Go(
          ctx,
          [self, job](const base::Context& c) {
            struct done {
              backupService* s;
              ~done() { s->doneActive(); }
            } guard{self.get()};
            self->d.Uploader(c, job);
          },
          [self](const std::string& panic) {
            backupLog().Error("cloud sync task panic recovered", {{"panic", panic}});
          });
    }
  }
  state.result.RepoResults = state.repoResults;
  state.result.Errors = state.allErrors;
  out.manifests = state.manifests;
  out.registryRepos = state.registryRepos;
  if (!state.failedRepoPaths.empty()) {
    state.result.PartialRepo = true;
    state.result.FailedRepoPaths = state.failedRepoPaths;
    // No local repository succeeded: the run failed, whatever the number of
    // remote repositories (they are fed from a local one).
    if (allLocalFailed) {
      state.result.Status = "error";
      std::string joined;
      for (size_t i = 0; i < state.allErrors.size(); ++i) joined += (i ? "; " : "") + state.allErrors[i];
      // The repositories' errors stay in the chain, so that their kinds
      // (a full disk, a refused login) are the run's.
      out.err = base::Error::WithCauses(base::Format("all repositories failed: %s", joined), state.allErrorValues);
    }
  }
  out.result = std::move(state.result);
  return out;
}

base::Result<retention::ReleaseFunc> backupService::lockRepoForBackup(const base::Context& ctx, const std::string& repo,
                                                                      int64_t sourceID, const std::string& sessionID) {
  // The operation lock holds the collections of this process apart, the
  // lease those of other processes and computers.
  auto lock = lockRepoOpForBackup(ctx, repo, sourceID, sessionID);
  if (!lock.ok()) return lock.error();
  auto lease = takeBackupLease(ctx, repo, sourceID, sessionID);
  if (!lease.ok()) {
    (*lock)();
    backupLog().Warn("backup could not take repo lease",
                     {{"source_id", sourceID}, {"repo", repo}, {"error", lease.error()}, {"session_id", sessionID}});
    return lease.error();
  }
  return retention::ReleaseFunc([unlock = *lock, release = *lease] {
    release();
    unlock();
  });
}

base::Result<retention::ReleaseFunc> backupService::lockRepoOpForBackup(const base::Context& ctx,
                                                                        const std::string& repo, int64_t sourceID,
                                                                        const std::string& sessionID) {
  if (!d.RepoOpLocks) return retention::ReleaseFunc([] {});
  // A timer on the service's clock: one warning when the wait outlasts 3 s.
  auto [timerCtx, stopTimer] = base::WithCancel(ctx);
  auto c = clock;
  base::Go(timerCtx, [c, repo, sourceID, sessionID](const base::Context& tctx) {
    if (c->Sleep(tctx, kLockWarnAfter)) {
      backupLog().Warn("backup waiting for repo operation lock (GC or cleanup in progress)",
                       {{"source_id", sourceID}, {"repo", repo}, {"session_id", sessionID}});
    }
  });
  auto got = d.RepoOpLocks->AcquireRepoOpLockWait(ctx, repo, "backup");
  stopTimer();
  if (!got.ok()) {
    backupLog().Warn("backup could not acquire repo operation lock",
                     {{"source_id", sourceID}, {"repo", repo}, {"error", got.error()}, {"session_id", sessionID}});
    return got.error();
  }
  return *got;
}

void backupService::runOMBRELBackupLocalRepo(const base::Context& ctx, const source::Source& src,
                                             const std::string& repo, bool forceFull, const std::string& scanPath,
                                             const std::string& overlayDir, ombrelBackupState& state,
                                             const std::string& sessionID) {
  auto runLog = base::Log();
  if (repo.empty() || repo.front() != '/') {
    state.addError(repo, base::Errorf("repository path %s is not absolute", repo));
    return;
  }
  if (!simple::IsQZRepo(repo)) {
    if (fileExists(simple::KeyFilePath(repo))) {
      state.addError(repo, base::Error("repo contains a key file but no readable config.json; refusing to auto-init "
                                       "plaintext over it"));
      return;
    }
    if (auto st = simple::InitRepo(repo, "default"); !st.ok()) {
      runLog.Warn("OMBREL auto-init repo failed, continuing without config.json",
                  {{"source_id", src.ID}, {"repo", repo}, {"error", st.error()}, {"session_id", sessionID}});
    } else {
      runLog.Info("OMBREL auto-init repo completed",
                  {{"source_id", src.ID}, {"repo", repo}, {"session_id", sessionID}});
    }
  }
  runLog.Info("OMBREL backup starting local repo", {{"source_id", src.ID}, {"repo", repo}, {"session_id", sessionID}});
  base::SecretBytes key;
  bool disableCDC = false;
  if (simple::IsQZRepo(repo)) {
    auto cfg = simple::LoadConfig(repo);
    const bool storeHasKey = d.KeyStore && d.KeyStore->HasKey(ctx, repo);
    if (!cfg.ok()) {
      if (fileExists(simple::KeyFilePath(repo)) || storeHasKey) {
        state.addError(repo, base::Errorf("repo config unreadable but repo key exists: refusing plaintext backup: %w",
                                          cfg.error()));
        return;
      }
      backupLog().Warn("OMBREL load repo config failed, using defaults",
                       {{"source_id", src.ID}, {"repo", repo}, {"error", cfg.error()}, {"session_id", sessionID}});
    } else {
      disableCDC = cfg->DisableCDC;
      if (cfg->Encrypted) {
        bool fromStore = false;
        if (storeHasKey) {
          auto k = d.KeyStore->LoadKey(ctx, repo);
          if (k.ok()) {
            key = std::move(*k);
            fromStore = true;
          } else {
            backupLog().Warn("keyStore load failed, trying key file", {{"repo", repo}, {"error", k.error()}});
          }
        }
        if (!fromStore) {
          auto kf = simple::LoadKeyFile(repo);
          if (!kf.ok()) {
            state.addError(repo, base::Errorf("load key: %w", kf.error()));
            return;
          }
          auto decoded = kf->DecodeKey();
          if (!decoded.ok()) {
            state.addError(repo, base::Errorf("load key: %w", decoded.error()));
            return;
          }
          key = std::move(*decoded);
          auto mode = simple::KeyFileProtectionMode(repo);
          if (mode.ok() && *mode == "legacy_plaintext") {
            backupLog().Error(
                "repo key file is legacy plaintext (master key unprotected); migrate to QEK1 via "
                "simple.MigrateKeyFileToQEK1",
                {{"repo", repo}, {"key_protection_mode", *mode}});
          }
          if (d.KeyStore && !storeHasKey) {
            if (auto st = d.KeyStore->SaveKey(ctx, repo, key.view()); !st.ok()) {
              backupLog().Error("failed to save key to keystore",
                                {{"repo", repo}, {"source_id", src.ID}, {"error", st.error()}});
            }
          }
        }
      }
    }
  }
  simple::PipelineConfig pc;
  pc.RepoRoot = repo;
  pc.SourceID = src.ID;
  pc.SourceName = src.Name;
  pc.SourcePath = src.Path;
  pc.CloudID = engineCloudID(src, d.DeviceID);
  pc.ScanPath = scanPath;
  pc.OverlayDir = overlayDir;
  pc.DeviceID = d.DeviceID;
  pc.Key = base::Bytes(key.view().begin(), key.view().end());
  pc.Excludes = src.ExcludePatterns;
  // The source's local repositories and the data folder are never backed
  // up, also when the stored excludes do not name them (a repository that
  // was made inside the source after the source, or by this run's
  // auto-init): the run itself writes into them.
  std::vector<std::string> own;
  for (const auto& p : src.RepoPaths) {
    if (!repository::IsRemotePath(p)) own.push_back(repository::normalizeRepoPath(p));
  }
  if (!d.DataDir.empty()) own.push_back(d.DataDir);
  for (const auto& folder : own) {
    auto rel = src.Path.empty() ? std::nullopt : pathutil::RelIfInside(src.Path, folder);
    if (!rel || *rel == "." || std::find(pc.Excludes.begin(), pc.Excludes.end(), *rel) != pc.Excludes.end()) continue;
    pc.Excludes.push_back(*rel);
  }
  pc.DataDir = d.DataDir;
  pc.ForceFull = forceFull;
  pc.SessionID = sessionID;
  pc.DisableCDC = disableCDC;
  std::shared_ptr<simple::SimpleBlobStore> store = simple::NewLocalBlobStore(repo);
  if (d.DiskWriteLimiter) store = simple::NewRateLimitedBlobStore(store, d.DiskWriteLimiter);
  auto pipeline = simple::NewSimplePipeline(store, pc);
  base::SecureWipe(pc.Key.data(), pc.Key.size());
  pipeline->WithProgress(progressCallback(src));
  auto run = pipeline->Run(ctx);
  (void)pipeline->Close();
  if (!run.ok()) {
    runLog.Error("OMBREL pipeline failed",
                 {{"source_id", src.ID}, {"repo", repo}, {"error", run.error()}, {"session_id", sessionID}});
    state.addError(repo, run.error());
    return;
  }
  if (!state.primaryManifest) {
    state.primaryManifest = run->Snapshot;
    state.primaryLocalRepo = repo;
    state.primaryLocalKey = key;
  }
  if (verifyManifestBlobs(ctx, src, repo, *run->Snapshot, sessionID)) {
    state.addSuccess(repo, *run);
    // The engine has brought the registry up to date; the source's
    // metadata (pins, notes, settings) is added after the snapshot is
    // recorded, so that it does not hold the record up.
    state.registryRepos.push_back(repo);
  } else {
    state.addError(repo,
                   base::Errorf("post-backup spot-check found blobs referenced by manifest %s missing from the repo",
                                run->Snapshot->Header().Timestamp));
  }
}

void backupService::reSaveSourceRegistryWithMetadata(const base::Context& ctx, const std::string& repo,
                                                     const source::Source& src) {
  const std::string cloudID = registryCloudID(src);
  // Outside the run's hold on the repository: the registry is rewritten
  // under the repository's operation lock, as the run rewrote it. The end
  // of the run does not wait for a collection that took the lock since;
  // the registry then keeps what the engine wrote (its metadata of before),
  // and the next run or change of a pin or note adds the metadata.
  retention::ReleaseFunc unlock;
  if (d.RepoOpLocks) {
    auto got = d.RepoOpLocks->AcquireRepoOpLock(repo, "backup");
    if (!got.ok()) {
      backupLog().Warn("source registry re-save with metadata skipped: repo operation lock held",
                       {{"cloud_id", cloudID}, {"repo", repo}, {"error", got.error()}});
      return;
    }
    unlock = *got;
  }
  struct release {
    retention::ReleaseFunc fn;
    ~release() {
      if (fn) fn();
    }
  } guard{unlock};
  auto r = sourceRegistryUpdater(d.SourceRepo, d.PinRepo, d.NoteRepo, d.DataDir).UpdateRegistryIn(ctx, src, repo);
  if (!r.load.ok()) {
    // The engine writes its registries under "<device>/<source>": a source
    // without a stored cloud id finds none under its decimal id.
    backupLog().Warn("source registry load failed for metadata population",
                     {{"cloud_id", cloudID}, {"error", r.load.error()}});
  } else if (!r.save.ok()) {
    backupLog().Warn("source registry re-save with metadata failed",
                     {{"cloud_id", cloudID}, {"error", r.save.error()}});
  }
}

bool backupService::verifyManifestBlobs(const base::Context& ctx, const source::Source& src, const std::string& repo,
                                        const simple::CompactManifest& m, const std::string& sessionID) {
  // Every blob the manifest references is checked present (one stat each,
  // nothing read) before the snapshot counts as complete: a blob that a
  // collection elsewhere deleted while this run deduplicated against it
  // would otherwise make a snapshot that cannot be restored. A blob whose
  // presence cannot be told counts as missing.
  auto hashes = manifestBlobHashes(m);
  if (hashes.empty()) return true;
  auto store = simple::NewLocalBlobStore(repo);
  std::vector<std::string> missing;
  int64_t missingCount = 0;
  for (const auto& h : hashes) {
    if (ctx.Done()) return true;  // the run ends cancelled
    auto ok = store->Exists(ctx, h);
    if (!ok.ok()) {
      backupLog().Warn("post-backup check: blob stat failed",
                       {{"source_id", src.ID}, {"repo", repo}, {"blob", h.substr(0, 16)}, {"error", ok.error()}});
    }
    if (ok.ok() && *ok) continue;
    ++missingCount;
    if (missing.size() < 10) missing.push_back(h.substr(0, 16));
  }
  if (missingCount == 0) return true;
  backupLog().Error("post-backup spot-check FAILED: manifest references missing blobs",
                    {{"source_id", src.ID},
                     {"source_name", src.Name},
                     {"repo", repo},
                     {"sampled", int64_t(hashes.size())},
                     {"missing", missingCount},
                     {"missing_sample", listText(missing)},
                     {"session_id", sessionID}});
  if (d.LogService) {
    auto e = sourceEntry(src, "error", "backup", "backup.blobs_missing_after_backup", "");
    e.TraceID = logutil::NewTraceID();
    e.SessionID = sessionID;
    e.Message = base::Format(
        "source=%s, repo=%s, spot-check %d/%d blobs missing after backup (%s) — this snapshot is likely "
        "unrestorable; another process (GC/cleanup) may have deleted them while the backup was writing",
        src.Name, baseName(repo), missingCount, int64_t(hashes.size()), listText(missing));
    (void)d.LogService->WriteEntry(ctx, e);
  }
  return false;
}

simple::ProgressCallback backupService::progressCallback(const source::Source& src) {
  auto events = d.Events;
  int64_t id = src.ID;
  std::string name = src.Name;
  return [events, id, name](simple::Progress p) {
    if (!events) return;
    backup::BackupProgress b;
    b.SourceID = id;
    b.SourceName = name;
    b.TotalFiles = p.TotalFiles;
    b.ProcessedFiles = p.ProcessedFiles;
    b.TotalBytes = p.TotalBytes;
    b.ProcessedBytes = p.ProcessedBytes;
    b.UploadedBytes = p.UploadedBytes;
    b.CurrentFile = p.CurrentFile;
    if (p.Phase == "scanning") {
      b.Phase = "scanning";
    } else if (p.Phase == "uploading") {
      b.Phase = "chunking";
    }
    // The end of one repository's pipeline is not the end of the run (other
    // repositories, snapshot records, uploads follow): the phase is left
    // as it is, and the run's end sets complete or error.
    b.BytesPerSecond = p.BytesPerSecond > 0 ? static_cast<int64_t>(p.BytesPerSecond) : 0;
    b.EstimatedETASec = p.EstimatedEtaSec > 0 ? static_cast<int64_t>(p.EstimatedEtaSec) : 0;
    events->Publish(event::kBackupProgress, b);
  };
}

base::Status backupService::backupSourceDirectedOMBREL(const base::Context& ctx, const base::CancelFunc& cancel,
                                                       const source::Source& src,
                                                       const backup::DirectedBackupParams& params) {
  if (src.SourceType.empty()) return runBackupCoreWithOverlay(ctx, cancel, src, params.StagingDir);
  return runBackupCore(ctx, cancel, src, "directed", "directed", params.StagingDir + "/files");
}

}  // namespace tarnel::services
