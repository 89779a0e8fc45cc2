// Discovery of snapshots that appeared in an imported source's repositories
// after its import, and enrichment of bare snapshot records (no counters)
// from the manifests. Every write is a keyed insert-or-update, so running an
// enrichment twice, or two at once, gives the same rows.
#include <set>

#include "ombrel-core/simple/cloud_id.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/log.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/services/import/repo_import_internal.h"

namespace tarnel::services {

using ombrel::simple::Manifest;
using namespace importutil;

namespace {

// Zero files together with zero bytes is the only mark of a record that still awaits its manifest.
// A manifest that itself counts no files and no bytes therefore leaves its record bare, and the
// next enrichment processes it again.
bool isBare(const snapshot::Snapshot& s) { return s.FileCount == 0 && s.TotalSize == 0; }

}  // namespace

// Lists manifest timestamps in each of the source's repositories and writes a bare snapshot and
// target for those not yet stored. No manifest is opened here; the counters come later from the
// enrichment methods, for which cloud_id_out hands back the id that was used.
base::Result<int> repoImportService::DiscoverSnapshots(const base::Context& ctx, int64_t source_id,
                                                       std::string* cloud_id_out) {
  auto got = d_.SourceRepo->GetByID(ctx, source_id);
  if (!got.ok()) return got.error();
  if (!*got) return base::Errorf("source %d not found", source_id);
  const source::Source& src = **got;
  if (!src.ReadOnly) return base::Error("snapshot discovery is only available for read-only sources");
  const std::string cloudID = importSourceCloudID(src);
  // Set before the remaining reads, so the caller has the id even when listing the stored
  // snapshots fails.
  if (cloud_id_out) *cloud_id_out = cloudID;
  auto page = d_.SnapshotRepo->List(ctx, source_id, {100000, 0});
  if (!page.ok()) return base::Error::Wrap("list snapshots", page.error());
  std::set<int64_t> known;
  for (const auto& s : page->Items) known.insert(s.Timestamp);
  int added = 0;
  std::vector<std::string> paths;
  if (auto p = d_.SourceRepo->GetRepoPaths(ctx, source_id); p.ok()) paths = *p;
  // An unusable id does not fail the call: the loop ends at once, the statistics are still
  // refreshed and 0 is returned.
  const bool usable = ombrel::simple::validateCloudID(cloudID).ok();
  for (const auto& repo : paths) {
    if (!usable) break;
    std::vector<std::string> ts;
    if (repository::IsCloudPath(repo)) {
      auto opened = openCloudPath(ctx, repo);
      // A repository that cannot be opened is passed over, so one unreachable store does not hide
      // new snapshots in the others.
      if (!opened.ok() || !*opened) continue;
      if (auto listed = (*opened)->store.ListManifestTimestamps(ctx, cloudID); listed.ok()) ts = *listed;
    } else if (auto listed = ombrel::simple::ListManifestTimestamps(ombrel::simple::MetaDir(repo), cloudID);
               listed.ok()) {
      ts = *listed;
    }
    for (const auto& text : ts) {
      int64_t t = 0;
      // Comparison is on parsed microseconds rather than text, so two spellings of one instant
      // count as the same snapshot.
      if (!timestampMicros(text, &t) || known.count(t)) continue;
      snapshot::Snapshot s = bareSnapshot(source_id, t);
      if (!d_.SnapshotRepo->Create(ctx, &s).ok()) continue;
      if (auto st = d_.SnapshotRepo->CreateTarget(ctx, bareTarget(source_id, repo, t)); !st.ok()) {
        base::Log().Warn(
            "discover-snapshots: create target failed",
            {{"component", "services"}, {"source_id", source_id}, {"repo_path", repo}, {"error", st.error()}});
        continue;
      }
      // A time becomes known only after both writes succeeded. If either fails, the next
      // repository listing the same time tries again.
      known.insert(t);
      ++added;
    }
  }
  // Fresh records have no files counted and are ignored by this refresh, so they change the
  // source's figures only once enriched.
  UpdateSourceStatsFromSnapshots(ctx, source_id);
  return added;
}

// Fills the counters of bare records by matching them to manifests through their timestamp text.
// It returns nothing, and failed reads merely leave records bare for a later run.
void repoImportService::EnrichSnapshotsFromManifests(const base::Context& ctx, int64_t source_id,
                                                     const std::string& cloud_id) {
  if (!d_.SnapshotRepo || !d_.SourceRepo) return;
  auto page = d_.SnapshotRepo->List(ctx, source_id, {10000, 0});
  if (!page.ok()) return;
  bool anyBare = false;
  // Repositories are opened only if at least one record needs it, which keeps a repeated call
  // cheap.
  for (const auto& s : page->Items) anyBare = anyBare || isBare(s);
  if (!anyBare || !ombrel::simple::validateCloudID(cloud_id).ok()) return;
  std::vector<std::string> paths;
  if (auto p = d_.SourceRepo->GetRepoPaths(ctx, source_id); p.ok()) paths = *p;
  int enriched = 0;
  for (const auto& repo : paths) {
    std::vector<std::shared_ptr<Manifest>> manifests;
    if (repository::IsCloudPath(repo)) {
      auto opened = openCloudPath(ctx, repo);
      if (!opened.ok() || !*opened) continue;
      (*opened)->store.SetSourceID(source_id);
      if (auto listed = (*opened)->store.ListManifests(ctx, cloud_id); listed.ok()) manifests = std::move(*listed);
    } else if (auto listed = ombrel::simple::ListManifests(ombrel::simple::MetaDir(repo), cloud_id); listed.ok()) {
      manifests = std::move(listed->manifests);
    }
    if (manifests.empty()) continue;
    std::map<std::string, std::shared_ptr<Manifest>> index;
    for (const auto& m : manifests) {
      // A manifest without a cloud id is accepted, one naming a different id is not. With two
      // manifests of equal timestamp, emplace keeps the first.
      if (m && (m->CloudID.empty() || m->CloudID == cloud_id)) index.emplace(m->Timestamp, m);
    }
    for (const auto& s : page->Items) {
      // The page is not reloaded between repositories, so a record filled from the first still
      // counts as bare for the second and gets a target there too. One snapshot in two
      // repositories thus adds 2 to enriched.
      if (!isBare(s)) continue;
      const std::string key = snapshotKey(s.Timestamp);
      auto it = index.find(key);
      if (it == index.end()) continue;
      const Manifest& m = *it->second;
      snapshot::SnapshotTarget t = bareTarget(source_id, repo, s.Timestamp);
      t.FileCount = m.Stats.FileCount;
      t.TotalSize = m.Stats.TotalSize;
      if (auto st = d_.SnapshotRepo->UpsertTarget(ctx, t); !st.ok()) {
        base::Log().Warn("snapshot enrichment: upsert target failed",
                         {{"source_id", source_id}, {"timestamp", key}, {"error", st.error()}});
        // The record's own counters are written only after its target, so a failed target skips
        // both for this repository.
        continue;
      }
      (void)d_.SnapshotRepo->UpdateStats(ctx, source_id, s.Timestamp, m.Stats.FileCount, m.Stats.TotalSize);
      ++enriched;
    }
  }
  if (enriched > 0) {
    base::Log().Info("snapshot enrichment: completed", {{"source_id", source_id}, {"enriched", enriched}});
  }
}

// Enriches one snapshot from every repository that holds its manifest. The result counts
// repositories, not snapshots: 2 means two targets were written, 0 that no usable manifest was
// found.
base::Result<int> repoImportService::EnrichSnapshot(const base::Context& ctx, int64_t source_id,
                                                    int64_t snapshot_time) {
  auto got = d_.SourceRepo->GetByID(ctx, source_id);
  if (!got.ok()) return got.error();
  if (!*got) return base::Errorf("source %d not found", source_id);
  const std::string cloudID = importSourceCloudID(**got);
  const std::string key = snapshotKey(snapshot_time);
  // The cloud store is asked by whole seconds, while local manifests are matched by key. For
  // example, 1,700,000,000,500,000 microseconds becomes 1,700,000,000 seconds.
  const int64_t seconds = snapshot_time / 1'000'000;
  std::vector<std::string> paths;
  if (auto p = d_.SourceRepo->GetRepoPaths(ctx, source_id); p.ok()) paths = *p;
  const bool usable = ombrel::simple::validateCloudID(cloudID).ok();
  int count = 0;
  for (const auto& repo : paths) {
    if (!usable) break;
    std::shared_ptr<Manifest> m;
    if (repository::IsCloudPath(repo)) {
      auto opened = openCloudPath(ctx, repo);
      if (!opened.ok() || !*opened) continue;
      (*opened)->store.SetSourceID(source_id);
      auto dl = (*opened)->store.DownloadManifestByTimestamp(ctx, cloudID, seconds);
      if (!dl.ok()) {
        base::Log().Warn("enrich-snapshot: download manifest failed",
                         {{"source_id", source_id}, {"error", dl.error()}});
      } else {
        m = *dl;
      }
    } else if (auto listed = ombrel::simple::ListManifests(ombrel::simple::MetaDir(repo), cloudID); listed.ok()) {
      for (const auto& candidate : listed->manifests) {
        if (candidate && candidate->Timestamp == key) {
          m = candidate;
          break;
        }
      }
    }
    if (!m || (!m->CloudID.empty() && m->CloudID != cloudID)) continue;
    snapshot::SnapshotTarget t = bareTarget(source_id, repo, snapshot_time);
    t.FileCount = m->Stats.FileCount;
    t.TotalSize = m->Stats.TotalSize;
    // The new and changed figures go to the target alone; UpdateStats below carries just file
    // count and total size to the snapshot.
    t.NewFiles = m->Stats.NewFiles;
    t.ChangedFiles = m->Stats.ChangedFiles;
    t.NewBytes = m->Stats.NewBytes;
    if (auto st = d_.SnapshotRepo->UpsertTarget(ctx, t); !st.ok()) {
      base::Log().Warn("enrich-snapshot: upsert target failed",
                       {{"source_id", source_id}, {"timestamp", key}, {"error", st.error()}});
      continue;
    }
    (void)d_.SnapshotRepo->UpdateStats(ctx, source_id, snapshot_time, m->Stats.FileCount, m->Stats.TotalSize);
    ++count;
  }
  UpdateSourceStatsFromSnapshots(ctx, source_id);
  return count;
}

}  // namespace tarnel::services
