#include "ombrel-core/simple/pipeline.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/chunker.h"
#include "ombrel-core/simple/cloud_id.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/overlay.h"
#include "ombrel-core/simple/registry.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/saturate.h"
#include "pkg/base/task.h"
#include "pkg/platform/memory.h"

namespace ombrel::simple {

namespace {

std::string joinSample(const std::vector<std::string>& paths, size_t limit) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size() && i < limit; ++i) {
    if (i > 0) out += " ";
    out += paths[i];
  }
  return out + "]";
}

}  // namespace

SimplePipeline::SimplePipeline(std::shared_ptr<SimpleBlobStore> s, const PipelineConfig& c, PipelineSeams sm)
    : cfg(c), store(std::move(s)), seams(std::move(sm)) {
  if (!seams.clock) seams.clock = base::SystemClock();
  repairer = As<BlobRepairer>(store);
  enc = crypto::NewEncryptor(cfg.Key, crypto::kDefaultRecordChunkSize);
  dec = crypto::NewDecryptor(cfg.Key, crypto::kDefaultRecordChunkSize);
  auto pol = LoadCDCPolynomial(cfg.RepoRoot);
  if (pol.ok()) cdcPolynomial = *pol;
  BlobEncoderOptions opts;
  opts.key = cfg.Key;
  opts.polynomial = cdcPolynomial;
  opts.cdc = cdcEnabled(cfg.DisableCDC);
  opts.files = seams.files;
  encoder = std::make_unique<BlobEncoder>(store, opts);
}

SimplePipeline::~SimplePipeline() { (void)Close(); }

std::unique_ptr<SimplePipeline> NewSimplePipeline(std::shared_ptr<SimpleBlobStore> store, const PipelineConfig& cfg,
                                                  PipelineSeams seams) {
  return std::make_unique<SimplePipeline>(std::move(store), cfg, std::move(seams));
}

SimplePipeline& SimplePipeline::WithProgress(ProgressCallback callback) {
  progress = std::make_unique<ProgressTracker>(cfg.SourceID, cfg.SourceName, std::move(callback), seams.clock);
  return *this;
}

base::Status SimplePipeline::Close() {
  if (closed) return base::OkStatus();
  closed = true;
  // Nothing to wipe without a key (and the records' Close would hand an
  // empty buffer to memset).
  if (!cfg.Key.empty()) {
    (void)enc->Close();
    (void)dec->Close();
  }
  std::fill(cfg.Key.begin(), cfg.Key.end(), 0);
  cfg.Key.clear();
  return encoder->Close();
}

int SimplePipeline::workerCount() const {
  if (cfg.WorkerCount > 0) return std::min(cfg.WorkerCount, kMaxWorkerCount);
  int n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 2, 8);
}

base::Result<PipelineResult> SimplePipeline::Run(const base::Context& ctx) {
  const base::Time started = seams.clock->Now();
  const std::string metaDir = MetaDir(cfg.RepoRoot);
  const std::string& repo = cfg.RepoRoot;
  const auto log = base::Log();

  // 2. The chunking polynomial, stored in the repository when missing.
  auto pol = LoadCDCPolynomial(cfg.RepoRoot);
  if (!pol.ok()) return base::Errorf("load cdc polynomial: %w", pol.error());
  if (cdcPolynomial == 0) {
    cdcPolynomial = *pol;
    encoder->setPolynomial(cdcPolynomial);
  }

  const std::string scanRoot = cfg.ScanPath.empty() ? cfg.SourcePath : cfg.ScanPath;
  log.Info("OMBREL pipeline starting", {{"source_id", cfg.SourceID},
                                        {"source", cfg.SourceName},
                                        {"repo", repo},
                                        {"source_path", cfg.SourcePath},
                                        {"scan_path", scanRoot},
                                        {"session_id", cfg.SessionID}});
  excludes = loadExcludePatterns(cfg.Excludes, scanRoot);
  if (progress) progress->SetPhase(kPhaseScanning);

  const std::string cloudID = cfg.CloudID.empty() ? ResolveCloudID(cfg.DeviceID, cfg.SourceID) : cfg.CloudID;

  // The presence cache, the baseline and the walk need nothing from one
  // another: the first two are made on threads of their own while this one
  // walks the source, and each thread is joined before its result is used
  // (and on every way out).
  struct joined {
    base::WaitGroup g;
    void wait() { g.Wait(); }
    ~joined() { wait(); }
  };
  // A store that keeps a presence cache (the local store, also behind
  // wrappers) fills it in one pass; an error there only costs the saving.
  joined warming;
  if (auto* warm = As<ExistsCacheWarmer>(store)) {
    warming.g.Go(ctx, [warm](const base::Context& c) { (void)warm->WarmExistsCache(c); });
  }

  // 8. The baseline: the previous manifest, its folders put in name order
  // when it is used. A load that throws leaves `latest` empty and its text
  // in `loadPanic`.
  // A manifest of the written form is only checked here, and read again
  // folder by folder as the walked files are taken (BaselineFeed), so that
  // the whole previous snapshot is never held beside the walk's list. An
  // overlay merges files into the walk's list out of the walk's order: with
  // one the manifest is loaded whole.
  std::optional<base::Result<std::shared_ptr<const PreviousSnapshot>>> latest;
  Baseline baseline;
  // A checked previous snapshot of the written form, without scan errors,
  // starts being read again at once, while the walk still runs.
  std::unique_ptr<BaselineFeed> feed;
  std::string loadPanic;
  joined loading;
  if (!cfg.ForceFull) {
    loading.g.Go(
        ctx,
        [&latest, &baseline, &feed, &metaDir, &cloudID, overlay = !cfg.OverlayDir.empty()](const base::Context&) {
          if (overlay) {
            auto whole = LoadLatestCompactManifest(metaDir, cloudID);
            if (whole.ok()) {
              auto p = std::make_shared<PreviousSnapshot>();
              p->whole = std::move(*whole);
              latest = std::shared_ptr<const PreviousSnapshot>(std::move(p));
            } else {
              latest = whole.error();
            }
          } else {
            latest = LoadLatestPreviousSnapshot(metaDir, cloudID);
          }
          if (latest->ok() && (**latest)->whole && (**latest)->Header().Stats.ScanErrors == 0) {
            // The manifest was loaded for this run alone: the walk gives
            // each folder's files together, so the baseline may give back
            // a folder's records once the run has passed it. An overlay
            // merges files into the walk's list, so with one nothing is
            // given back.
            const auto& whole = (**latest)->whole;
            baseline = overlay ? Baseline(whole) : Baseline::Owning(std::const_pointer_cast<CompactManifest>(whole));
          }
          if (latest->ok() && !(**latest)->whole && (**latest)->Header().Stats.ScanErrors == 0) {
            feed = std::make_unique<BaselineFeed>(**latest);
          }
          // What the decoding freed (its buffers, the decoder's window) goes
          // back before the walk's list and the new records grow beside it.
          platform::TrimHeap();
        },
        [&loadPanic](const std::string& what) { loadPanic = what; });
  }

  // 9. The snapshot's time is taken before the walk.
  std::shared_ptr<Manifest> m =
      NewManifest(cfg.SourceID, cloudID, cfg.SourceName, cfg.SourcePath, cfg.DeviceID, *seams.clock);

  if (progress) progress->SetPhase(kPhaseUploading);

  // 11. The walk.
  ScanLogContext slog{cfg.SourceID, repo, cfg.SessionID};
  auto scanned = scanSourceTree(ctx, scanRoot, excludes, slog);

  std::shared_ptr<const PreviousSnapshot> prev;
  baselineTime.reset();
  loading.wait();
  if (cfg.ForceFull) {
    log.Info("OMBREL force full backup, skipping previous manifest",
             {{"source_id", cfg.SourceID}, {"repo", repo}, {"session_id", cfg.SessionID}});
  } else {
    if (!latest) return base::Errorf("load previous manifest: %s", loadPanic);
    if (latest->ok()) {
      prev = std::move(**latest);
    } else if (!base::Is(latest->error(), ErrManifestNotFound)) {
      return base::Errorf("load previous manifest: %w", latest->error());
    }
    if (prev && prev->Header().Stats.ScanErrors > 0) {
      log.Warn("OMBREL previous manifest is incomplete (scan errors), ignoring it as incremental baseline",
               {{"source_id", cfg.SourceID},
                {"repo", repo},
                {"scan_errors", prev->Header().Stats.ScanErrors},
                {"session_id", cfg.SessionID}});
      prev.reset();
      baseline = Baseline();
    }
  }
  latest.reset();
  if (prev) {
    auto t = base::ParseRFC3339(prev->Header().Timestamp);
    if (t.ok()) baselineTime = *t;
    log.Info("OMBREL loaded previous manifest",
             {{"source_id", cfg.SourceID},
              {"repo", repo},
              {"prev_files", feed ? prev->files : static_cast<int64_t>(baseline.size())},
              {"session_id", cfg.SessionID}});
  } else {
    log.Info("OMBREL no previous manifest, full backup",
             {{"source_id", cfg.SourceID}, {"repo", repo}, {"session_id", cfg.SessionID}});
  }

  if (!scanned.ok()) return scanned.error();
  ScanResult& scan = *scanned;
  if (!cfg.OverlayDir.empty()) {
    if (auto st = layOverlay(ctx, cfg.OverlayDir, slog, scan); !st.ok()) return st.error();
  }
  skippedLinks = scan.skippedLinks;
  skippedLinkPaths = scan.skippedLinkPaths;
  if (scan.scanErrors > 0 && !cfg.AllowScanErrors) {
    return base::Errorf(
        "scan encountered %d unreadable path(s); aborting to prevent an incomplete manifest (set "
        "PipelineConfig.AllowScanErrors to allow an incomplete snapshot)",
        scan.scanErrors);
  }
  m->Stats.ScanErrors = scan.scanErrors;
  PipelineResult result;
  result.SkippedLinks = skippedLinks;
  result.SkippedLinkPaths = skippedLinkPaths;
  if (skippedLinks > 0) {
    log.Info("OMBREL scan skipped symlinks/junctions",
             {{"source_id", cfg.SourceID}, {"repo", repo}, {"count", skippedLinks}, {"session_id", cfg.SessionID}});
  }
  addEmptyDirs(*m, scan.files, scan.dirs);

  int64_t total = 0;
  for (size_t i = 0; i < scan.files.size(); ++i) total = base::SaturatingAdd(total, scan.files.Size(i));
  log.Info("OMBREL source size",
           {{"source_id", cfg.SourceID}, {"repo", repo}, {"total_bytes", total}, {"session_id", cfg.SessionID}});
  if (progress) progress->SetTotal(static_cast<int>(scan.files.size()), total);

  // 16. The uploads, once the presence cache is filled.
  warming.wait();
  // Temporary files that a killed run left (no live put or save can own
  // them) are removed, from the names the warmed cache saw, and counted;
  // nothing of this run's is touched (its puts are live, its manifest save
  // waits for the sweep).
  int64_t removedTemporaries = 0;
  if (auto* local = As<LocalBlobStore>(store)) {
    if (auto swept = local->RemoveStaleTemporaries(started); !swept.ok()) {
      log.Warn("OMBREL leftover temporary files not removed",
               {{"source_id", cfg.SourceID}, {"repo", repo}, {"error", swept.error()}, {"session_id", cfg.SessionID}});
    } else if (*swept > 0) {
      removedTemporaries = *swept;
      log.Info("OMBREL removed leftover temporary files of an interrupted run",
               {{"source_id", cfg.SourceID}, {"repo", repo}, {"count", *swept}, {"session_id", cfg.SessionID}});
    }
  }
  // The new snapshot's records are packed as they are made; m keeps its
  // folder table and counts.
  CompactManifest::Builder built;
  // A rerun's names take about what the previous snapshot's took.
  if (feed) built.ReserveNames(prev->nameBytes);
  uploadTally tally = runUploadWorkers(ctx, scan.files, baseline, *m, built, feed.get());
  if (ctx.Done()) return ctx.Err().error();
  // The files of the previous snapshot, once the feed has read it to its
  // end (it must read as it did when it was checked).
  size_t prevFiles = baseline.size();
  if (feed) {
    auto read = feed->Finish();
    feed.reset();
    if (!read.ok()) return base::Errorf("load previous manifest: %w", read.error());
    prevFiles = *read;
  }
  // A full repository: the blobs this run wrote are named by no manifest
  // (none is written), so they go again.
  auto removeOwnBlobs = [&] {
    if (auto* own = As<WrittenBlobs>(store.get())) {
      const int64_t removed = own->RemoveWrittenBlobs(ctx);
      log.Warn("OMBREL repository full, removed the blobs this run wrote",
               {{"source_id", cfg.SourceID}, {"repo", repo}, {"removed", removed}, {"session_id", cfg.SessionID}});
    }
  };
  if (!tally.fatal.ok()) {
    if (base::Is(tally.fatal, ErrRepoFull)) {
      removeOwnBlobs();
      return tally.fatal.error();
    }
    return base::Errorf("store blobs: %w", tally.fatal.error());
  }

  // Files whose names cannot be recorded unchanged are failed files.
  for (const auto& f : scan.failedFiles) {
    tally.failedCount++;
    tally.failedPaths.push_back(f.path);
    tally.failureTexts.push_back(f.error);
  }

  result.NewFiles = tally.newCount;
  result.ChangedFiles = tally.changedCount;
  result.UnchangedFiles = tally.unchangedCount;
  result.UploadedBytes = tally.uploadedBytes;
  if (prev && prevFiles > 0) {
    // The walk gives each path once: the baseline's paths it did not give
    // are the deleted files.
    result.DeletedFiles = static_cast<int>(prevFiles - tally.inBaseline);
  }
  // The previous snapshot and the walk's lists are not needed any more: they
  // are freed, and their pages given back, before the new manifest is
  // written.
  baseline = Baseline();
  prev.reset();
  scan.files = {};
  scan.dirs = {};
  platform::TrimHeap();
  m->Stats.NewFiles = result.NewFiles;
  m->Stats.ChangedFiles = result.ChangedFiles;
  m->Stats.UnchangedFiles = result.UnchangedFiles;
  m->Stats.DeletedFiles = result.DeletedFiles;
  m->Stats.NewBytes = result.UploadedBytes;

  const bool incomplete = m->Stats.ScanErrors > 0 || !scan.failedFiles.empty() || tally.unrestorableEntry;
  m->Completeness = std::string(incomplete ? kSnapshotIncomplete : kSnapshotComplete);
  if (tally.realignedFiles > 0) LogRealignedSizes(m->SourceID, tally.realignedFiles, tally.realignedMaxDelta, metaDir);
  std::shared_ptr<CompactManifest> snapshot = built.Finish(*m);
  m.reset();

  if (tally.lockedCount > 0) {
    log.Warn("OMBREL files locked by another process, skipped after retries",
             {{"source_id", cfg.SourceID},
              {"repo", repo},
              {"locked", tally.lockedCount},
              {"sample_paths", joinSample(tally.lockedPaths, 10)},
              {"session_id", cfg.SessionID}});
  }

  // Every blob the manifest names is durable before the manifest is
  // written (see blob_store.h).
  if (base::Status synced = SyncBlobStore(ctx, store.get()); !synced.ok()) {
    return base::Errorf("sync blobs: %w", synced.error());
  }
  auto saved = SaveManifestWithKey(metaDir, *snapshot, cfg.Key, *seams.clock);
  if (!saved.ok() && IsNoSpace(saved.error())) {
    removeOwnBlobs();
    return NoSpaceError(repo, saved.error());
  }
  if (!saved.ok()) return base::Errorf("save manifest: %w", saved.error());

  updateRegistry(snapshot->Header(), cloudID);
  if (progress) progress->SetPhase(kPhaseComplete);

  result.Snapshot = std::move(snapshot);
  result.Duration = seams.clock->Now().Sub(started);
  result.FailedFiles = tally.failedCount;
  result.FailedPaths = tally.failedPaths;
  result.FailedErrors = tally.failureTexts;
  result.LockedFiles = tally.lockedCount;
  result.LockedPaths = tally.lockedPaths;
  result.TotalSourceSize = total;

  const int sum = result.NewFiles + result.ChangedFiles + result.UnchangedFiles;
  const double dedup = sum > 0 ? static_cast<double>(result.UnchangedFiles) / sum * 100 : 0;
  const double reuse =
      total > 0 ? (1 - static_cast<double>(result.UploadedBytes) / static_cast<double>(total)) * 100 : 0;
  const double secs = std::chrono::duration<double>(result.Duration).count();
  const double mbps = secs > 0 ? static_cast<double>(result.UploadedBytes) / secs / 1048576.0 : 0;
  log.Info("OMBREL pipeline complete", {{"source_id", cfg.SourceID},
                                        {"repo", repo},
                                        {"new", result.NewFiles},
                                        {"changed", result.ChangedFiles},
                                        {"unchanged", result.UnchangedFiles},
                                        {"failed", result.FailedFiles},
                                        {"locked", result.LockedFiles},
                                        {"uploaded_bytes", result.UploadedBytes},
                                        {"total_source_bytes", total},
                                        {"dedup_ratio", base::Format("%.1f%%", dedup)},
                                        {"blob_reuse", base::Format("%.1f%%", reuse)},
                                        {"throughput_mbps", base::Format("%.1f", mbps)},
                                        {"duration", std::chrono::round<std::chrono::milliseconds>(result.Duration)},
                                        {"session_id", cfg.SessionID}});
  result.RemovedTemporaries = removedTemporaries;
  return result;
}

void SimplePipeline::updateRegistry(const Manifest& m, const std::string& cloudID) {
  const std::string metaDir = MetaDir(cfg.RepoRoot);
  auto loaded = LoadSourceRegistry(metaDir, cloudID);
  SourceRegistry reg;
  if (loaded.ok()) {
    reg = std::move(*loaded);
  } else {
    // Only a missing registry is started afresh. One that exists but cannot
    // be read holds pins, notes and settings that a fresh file would wipe:
    // it is left in place for a person to look at.
    struct stat st {};
    const std::string path = SourceRegistryPath(metaDir, cloudID);
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
      base::Log().Warn("OMBREL source registry unreadable, left in place",
                       {{"cloud_id", cloudID}, {"path", path}, {"error", loaded.error()}});
      return;
    }
    reg.CloudID = cloudID;
    reg.CreatedAt = m.Timestamp;
  }
  reg.Name = m.SourceName;
  reg.Path = m.SourcePath;
  reg.DeviceID = m.DeviceID;
  reg.LastSnapshot = m.Timestamp;
  // The count is read from the repository: it saturates, never wraps.
  reg.SnapshotCount = base::SaturatingAdd(reg.SnapshotCount, 1);
  base::Status st = SaveSourceRegistry(metaDir, reg);
  if (!st.ok()) base::Log().Warn("OMBREL source registry save failed", {{"cloud_id", cloudID}, {"error", st}});
}

bool IsNoSpace(const base::Error& err) {
  const int e = fsutil::ErrnoOf(err);
  return e == ENOSPC || e == EDQUOT || base::Is(err, ErrRepoFull);
}

bool IsNoSpace(const base::Status& st) { return !st.ok() && IsNoSpace(st.error()); }

base::Error NoSpaceError(const std::string& repo, const base::Error& cause) {
  return base::Error::WithCauses(base::Format("no space left on %s", repo), {base::Error(ErrRepoFull), cause});
}

}  // namespace ombrel::simple
