// Snapshot records, targets and notes of an imported source, rebuilt from
// what the repositories hold: the manifests of the source's cloud id in its
// own repositories, else in the other registered local repositories, else in
// any cloud repository a source names, and as a last resort the snapshot
// summaries, pins and notes of its registry. Nothing here fails its caller:
// each failed read counts as empty and each failed write is logged.
#include <filesystem>
#include <map>
#include <set>

#include "ombrel-core/simple/cloud_id.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/services/import/repo_import_internal.h"
#include "pkg/infra/services/source/source_registry_meta.h"

namespace tarnel::services {

using ombrel::simple::Manifest;
using ombrel::simple::SourceRegistry;
using namespace importutil;

namespace importutil {

// The counters stay unset on purpose: callers add them when they have a manifest or registry
// summary, and otherwise enrichment recognises the record by their absence.
snapshot::Snapshot bareSnapshot(int64_t source_id, int64_t time) {
  snapshot::Snapshot s;
  s.SourceID = source_id;
  s.Timestamp = time;
  s.Status = "complete";
  s.CreatedAt = time;
  return s;
}

snapshot::SnapshotTarget bareTarget(int64_t source_id, const std::string& repo_path, int64_t time) {
  snapshot::SnapshotTarget t;
  t.SourceID = source_id;
  t.RepoPath = repo_path;
  t.SnapshotTime = time;
  t.Status = "complete";
  t.CreatedAt = time;
  return t;
}

}  // namespace importutil

namespace {

// The manifest's file relative to the repository, "/"-separated; empty for
// a downloaded manifest or one outside the repository.
std::string manifestRelPath(const Manifest& m, const std::string& repo_path) {
  if (m.FilePath.empty()) return "";
  std::error_code ec;
  // This works on the path text alone and never touches the disk. "/r/meta/a.json" against "/r"
  // gives "meta/a.json"; mixing an absolute with a relative path gives an empty result, handled
  // next.
  auto rel = std::filesystem::path(m.FilePath).lexically_relative(repo_path);
  if (rel.empty() || ec) return "";
  std::string out = rel.generic_string();
  // A file outside the repository comes out with leading parent steps, such as "../other/a.json"
  // for "/other/a.json" against "/r". The test is on the first two characters, so a relative path
  // whose first name merely starts with two dots is dropped too.
  if (out.rfind("..", 0) == 0) return "";
  for (auto& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// The cloud id of a source, checked before it names a folder.
bool usableCloudID(int64_t source_id, const std::string& cloud_id) {
  auto st = ombrel::simple::validateCloudID(cloud_id);
  if (st.ok()) return true;
  base::Log().Warn("repo import: unusable cloud id, repository not read",
                   {{"source_id", source_id}, {"cloud_id", cloud_id}, {"error", st.error()}});
  return false;
}

}  // namespace

// Runs the sources of evidence from the most to the least specific, and moves to the next only
// while nothing has been created. Within a stage every repository is read, so a snapshot stored in
// several of them gets a target for each.
void repoImportService::rebuildSnapshotsForSource(const base::Context& ctx, int64_t source_id,
                                                  const std::string& cloud_id, const SourceRegistry& reg) {
  if (!d_.SnapshotRepo) return;
  int count = 0;
  if (auto paths = d_.SourceRepo->GetRepoPaths(ctx, source_id); paths.ok()) {
    for (const auto& p : *paths) count += listAndCreateSnapshots(ctx, source_id, cloud_id, p);
  }
  // Both searches also add the repositories where they found something to the source's paths, so a
  // hit here changes the source and not just its snapshots.
  if (count == 0) count = searchAllLocalRepoPathsForManifests(ctx, source_id, cloud_id);
  if (count == 0) count = searchCloudRepoPathsForManifests(ctx, source_id, cloud_id);
  // The registry is consulted only if it claims a snapshot, by count or by last time; otherwise
  // the source stays without records.
  if (count == 0 && (reg.SnapshotCount > 0 || !reg.LastSnapshot.empty())) {
    count = createSnapshotsFromRegistry(ctx, source_id, reg);
  }
  if (count > 0) {
    base::Log().Info("repo import: rebuilt snapshot records",
                     {{"source_id", source_id}, {"cloud_id", cloud_id}, {"count", count}});
  }
}

// Rebuilds the records of one repository in two passes: first collect the timestamps and whatever
// manifests can be loaded, then create one record per timestamp. The timestamps decide which
// snapshots exist and the manifests only add detail, so an unreadable manifest still yields a bare
// record. Returns how many snapshots were written.
int repoImportService::listAndCreateSnapshots(const base::Context& ctx, int64_t source_id, const std::string& cloud_id,
                                              const std::string& repo_path) {
  if (!usableCloudID(source_id, cloud_id)) return 0;
  std::vector<std::string> timestamps;
  std::map<std::string, std::shared_ptr<Manifest>> byTimestamp;
  // Indexes a loaded manifest by its timestamp text. One of a foreign cloud id is left out, so its
  // counters never reach this source, though its timestamp, if listed, still gives a bare record.
  auto file = [&](const std::shared_ptr<Manifest>& m) {
    if (!m) return;
    if (!m->CloudID.empty() && m->CloudID != cloud_id) {
      base::Log().Warn("repo import: manifest of another cloud id skipped",
                       {{"source_id", source_id}, {"cloud_id", cloud_id}, {"manifest_cloud_id", m->CloudID}});
      return;
    }
    byTimestamp.emplace(m->Timestamp, m);
  };
  if (repository::IsCloudPath(repo_path)) {
    auto opened = openCloudPath(ctx, repo_path);
    if (!opened.ok()) {
      base::Log().Warn("repo import: create cloud backend for snapshot rebuild failed",
                       {{"source_id", source_id}, {"repo", repo_path}, {"error", opened.error()}});
      return 0;
    }
    // Opening can succeed and still yield no repository; that counts as nothing found.
    if (!*opened) return 0;
    auto& store = (*opened)->store;
    store.SetSourceID(source_id);
    if (auto ts = store.ListManifestTimestamps(ctx, cloud_id); ts.ok()) timestamps = *ts;
    if (!timestamps.empty()) {
      // Only the newest manifest is downloaded, which keeps the import to one transfer per cloud
      // repository. With three timestamps listed, one record gets counters and two stay bare until
      // enriched, so count is 3 and enriched 1.
      auto latest = store.DownloadLatestManifest(ctx, cloud_id);
      if (!latest.ok()) {
        base::Log().Warn("repo import: download latest manifest failed",
                         {{"source_id", source_id}, {"repo", repo_path}, {"error", latest.error()}});
      } else {
        file(*latest);
      }
    }
  } else {
    const std::string meta = ombrel::simple::MetaDir(repo_path);
    if (auto ts = ombrel::simple::ListManifestTimestamps(meta, cloud_id); ts.ok()) timestamps = *ts;
    if (!timestamps.empty()) {
      auto listed = ombrel::simple::ListManifests(meta, cloud_id);
      if (!listed.ok()) {
        base::Log().Warn(
            "repo import: ListManifests failed",
            {{"source_id", source_id}, {"cloud_id", cloud_id}, {"repo", repo_path}, {"error", listed.error()}});
      } else {
        // Partial failures are reported once with totals and the first error. The manifests that
        // did load are still used.
        if (!listed->failures.empty()) {
          base::Log().Warn("repo import: manifest load errors during snapshot rebuild",
                           {{"source_id", source_id},
                            {"cloud_id", cloud_id},
                            {"repo", repo_path},
                            {"timestamp_count", static_cast<int64_t>(timestamps.size())},
                            {"loaded_count", static_cast<int64_t>(listed->manifests.size())},
                            {"error_count", static_cast<int64_t>(listed->failures.size())},
                            {"first_error", listed->failures.front()}});
        }
        for (const auto& m : listed->manifests) file(m);
      }
    }
  }
  if (timestamps.empty()) return 0;
  int count = 0, enriched = 0;
  std::set<int64_t> seen;
  for (const auto& ts : timestamps) {
    int64_t t = 0;
    // Text that does not parse is skipped without ending the loop, so one odd name costs only its
    // own snapshot.
    if (!timestampMicros(ts, &t)) continue;
    // Duplicates are judged by instant: "2024-01-01T10:00:00Z" and "2024-01-01T12:00:00+02:00"
    // parse to the same microseconds, and the first one listed wins.
    if (!seen.insert(t).second) continue;
    if (auto it = byTimestamp.find(ts); it != byTimestamp.end()) {
      // A matched manifest whose record cannot be created is not retried as a bare record; the
      // timestamp is simply not counted.
      if (createSnapshotFromManifest(ctx, source_id, repo_path, *it->second)) {
        ++count;
        ++enriched;
      }
      continue;
    }
    snapshot::Snapshot s = bareSnapshot(source_id, t);
    if (d_.SnapshotRepo->Create(ctx, &s).ok()) {
      (void)d_.SnapshotRepo->CreateTarget(ctx, bareTarget(source_id, repo_path, t));
      ++count;
    }
  }
  if (count > 0) {
    base::Log().Info("repo import: rebuilt snapshots from repository", {{"source_id", source_id},
                                                                        {"cloud_id", cloud_id},
                                                                        {"repo", repo_path},
                                                                        {"count", count},
                                                                        {"enriched", enriched}});
  }
  return count;
}

// Writes the snapshot and its target for this repository with the manifest's counters. The result
// speaks for the snapshot record alone: it is false for an unparsable time or a failed Create, and
// stays true when only the target could not be written.
bool repoImportService::createSnapshotFromManifest(const base::Context& ctx, int64_t source_id,
                                                   const std::string& repo_path, const Manifest& m) {
  int64_t t = 0;
  if (!timestampMicros(m.Timestamp, &t)) return false;
  const std::string manifestPath = manifestRelPath(m, repo_path);
  bool stored = false;
  // Must be asked before Create, because afterwards the record would exist in either case. A
  // failed check leaves stored false, so the extra UpdateStats is skipped.
  if (auto ex = d_.SnapshotRepo->ExistsByTime(ctx, source_id, t); ex.ok()) {
    stored = *ex;
  } else {
    base::Log().Warn("repo import: check snapshot existence failed",
                     {{"source_id", source_id}, {"snapshot_time", t}, {"error", ex.error()}});
  }
  snapshot::Snapshot s = bareSnapshot(source_id, t);
  s.FileCount = m.Stats.FileCount;
  s.TotalSize = m.Stats.TotalSize;
  s.NewFiles = m.Stats.NewFiles;
  s.ChangedFiles = m.Stats.ChangedFiles;
  s.NewBytes = m.Stats.NewBytes;
  if (!d_.SnapshotRepo->Create(ctx, &s).ok()) return false;
  // A record that was there before, perhaps a bare one, gets its file count and size brought up to
  // the manifest's values.
  if (stored) (void)d_.SnapshotRepo->UpdateStats(ctx, source_id, t, m.Stats.FileCount, m.Stats.TotalSize);
  snapshot::SnapshotTarget tg = bareTarget(source_id, repo_path, t);
  tg.FileCount = m.Stats.FileCount;
  tg.TotalSize = m.Stats.TotalSize;
  tg.NewFiles = m.Stats.NewFiles;
  tg.ChangedFiles = m.Stats.ChangedFiles;
  tg.NewBytes = m.Stats.NewBytes;
  // The path is kept relative to the repository, and is empty if the manifest has no file there.
  tg.ManifestPath = manifestPath;
  if (auto st = d_.SnapshotRepo->UpsertTarget(ctx, tg); !st.ok()) {
    base::Log().Warn("repo import: upsert snapshot target failed",
                     {{"source_id", source_id}, {"snapshot_time", t}, {"error", st.error()}});
  }
  return true;
}

// Shared end of the local and cloud searches: it rebuilds from each candidate, then links the
// fruitful ones to the source. The cloud flag only selects log texts.
int repoImportService::searchCandidates(const base::Context& ctx, int64_t source_id, const std::string& cloud_id,
                                        const std::vector<std::string>& candidates, bool cloud) {
  int total = 0;
  std::vector<std::string> found;
  for (const auto& c : candidates) {
    int n = listAndCreateSnapshots(ctx, source_id, cloud_id, c);
    // The total adds up per repository. Candidates yielding 2, 0 and 2 give 4, even if both hold
    // the same two snapshots, and only the first and third are linked.
    total += n;
    if (n > 0) found.push_back(c);
  }
  if (found.empty()) {
    base::Log().Info(cloud ? "repo import: no manifests found in any cloud repo path"
                           : "repo import: no manifests found in any local repo path",
                     {{"source_id", source_id}, {"cloud_id", cloud_id}});
    return total;
  }
  auto paths = d_.SourceRepo->GetRepoPaths(ctx, source_id);
  // Without the current list nothing is saved, since merging would then leave only the newly found
  // paths. The snapshots already created remain, hence the total is still returned.
  if (!paths.ok()) return total;
  if (auto st = d_.SourceRepo->SetRepoPaths(ctx, source_id, mergePaths(*paths, found)); !st.ok()) {
    base::Log().Error(cloud ? "repo import: add cloud repo paths after manifest search failed"
                            : "repo import: add local repo paths after manifest search failed",
                      {{"source_id", source_id}, {"error", st.error()}});
  } else {
    base::Log().Info(
        cloud ? "repo import: found manifests in cloud, added repo paths"
              : "repo import: found manifests in local repos, added repo paths",
        {{"source_id", source_id}, {"cloud_id", cloud_id}, {"new_paths", base::JoinList(found)}, {"snapshots", total}});
  }
  return total;
}

// Searches the registered local repositories that the source does not name yet. Its own paths are
// left out because the caller has already read them without result.
int repoImportService::searchAllLocalRepoPathsForManifests(const base::Context& ctx, int64_t source_id,
                                                           const std::string& cloud_id) {
  if (!d_.RepositoryService) {
    base::Log().Warn("repo import: RepositoryService is nil, skipping local repo search", {{"source_id", source_id}});
    return 0;
  }
  auto repos = d_.RepositoryService->List(ctx);
  if (!repos.ok()) {
    base::Log().Warn("repo import: list repositories for local manifest search failed",
                     {{"source_id", source_id}, {"error", repos.error()}});
    return 0;
  }
  std::vector<std::string> own;
  // If this read fails the list stays empty, and the source's own local repositories are searched
  // again along with the rest.
  if (auto paths = d_.SourceRepo->GetRepoPaths(ctx, source_id); paths.ok()) own = *paths;
  std::vector<std::string> candidates;
  for (const auto& r : *repos) {
    if (repository::IsCloudPath(r.Path) || contains(own, r.Path)) continue;
    candidates.push_back(r.Path);
  }
  base::Log().Info("repo import: searching local repo paths for manifests",
                   {{"source_id", source_id},
                    {"cloud_id", cloud_id},
                    {"local_repo_count", static_cast<int64_t>(candidates.size())},
                    {"local_repos", base::JoinList(candidates)}});
  return searchCandidates(ctx, source_id, cloud_id, candidates, false);
}

// Takes its candidates from the paths of all sources rather than from the repository service, so a
// cloud repository is found here only if some source names it.
int repoImportService::searchCloudRepoPathsForManifests(const base::Context& ctx, int64_t source_id,
                                                        const std::string& cloud_id) {
  auto all = d_.SourceRepo->GetAllRepoPaths(ctx);
  if (!all.ok()) {
    base::Log().Warn("repo import: get all repo paths for cloud search failed",
                     {{"source_id", source_id}, {"error", all.error()}});
    return 0;
  }
  // Sources often share a repository; the set makes each path be searched once, in sorted order.
  std::set<std::string> distinct;
  for (const auto& [id, paths] : *all) {
    for (const auto& p : paths) {
      if (repository::IsCloudPath(p)) distinct.insert(p);
    }
  }
  const std::vector<std::string> candidates(distinct.begin(), distinct.end());
  base::Log().Info("repo import: searching cloud repo paths for manifests",
                   {{"source_id", source_id},
                    {"cloud_id", cloud_id},
                    {"cloud_repo_count", static_cast<int64_t>(candidates.size())}});
  return searchCandidates(ctx, source_id, cloud_id, candidates, true);
}

// Last resort when no repository gave a manifest. It gathers candidate times first and then writes
// one record per distinct time, with a target in every path of the source. If the paths cannot be
// read, the records are still created, without targets.
int repoImportService::createSnapshotsFromRegistry(const base::Context& ctx, int64_t source_id,
                                                   const SourceRegistry& reg) {
  std::vector<std::string> paths;
  if (auto got = d_.SourceRepo->GetRepoPaths(ctx, source_id); got.ok()) {
    paths = *got;
  } else {
    base::Log().Warn("repo import: get repo paths for registry snapshot creation failed",
                     {{"source_id", source_id}, {"error", got.error()}});
  }
  base::Log().Info("repo import: creating snapshots from registry metadata",
                   {{"source_id", source_id},
                    {"cloud_id", reg.CloudID},
                    {"repo_paths", base::JoinList(paths)},
                    {"snapshot_count", reg.SnapshotCount},
                    {"last_snapshot", reg.LastSnapshot},
                    {"registry_snapshots", static_cast<int64_t>(reg.Snapshots.size())}});
  struct Yield {
    int64_t time;
    int64_t files;
    int64_t size;
  };
  std::vector<Yield> yields;
  // The summaries carry counters and are used alone when present. Only a registry without them
  // falls back to the bare times of its last snapshot, pins and notes.
  if (!reg.Snapshots.empty()) {
    for (const auto& s : reg.Snapshots) {
      int64_t t = 0;
      if (timestampMicros(s.Timestamp, &t)) yields.push_back({t, s.FileCount, s.TotalSize});
    }
  } else {
    int64_t t = 0;
    // An empty or unparsable last time adds nothing, and the pins and notes are still considered.
    if (timestampMicros(reg.LastSnapshot, &t)) yields.push_back({t, 0, 0});
    for (const auto& p : reg.Pins) {
      // Pin and note times are taken as they are, without parsing, so they have to be microseconds
      // like the parsed ones. Zero and negative values are treated as not set.
      if (p.SnapshotTime > 0) yields.push_back({p.SnapshotTime, 0, 0});
    }
    for (const auto& n : reg.Notes) {
      if (n.SnapshotTime > 0) yields.push_back({n.SnapshotTime, 0, 0});
    }
  }
  int count = 0;
  std::set<int64_t> seen;
  for (const auto& y : yields) {
    // The same snapshot is often named several times. A last snapshot T, a pin on T and a note on
    // an earlier time U give three entries but two records.
    if (!seen.insert(y.time).second) continue;
    snapshot::Snapshot s = bareSnapshot(source_id, y.time);
    s.FileCount = y.files;
    s.TotalSize = y.size;
    if (auto st = d_.SnapshotRepo->Create(ctx, &s); !st.ok()) {
      base::Log().Warn("repo import: create snapshot from registry failed",
                       {{"source_id", source_id}, {"snap_time", y.time}, {"error", st.error()}});
      continue;
    }
    for (const auto& p : paths) {
      // The targets get no counters, as the summary's figures go to the snapshot only. A failed
      // target is logged and the snapshot still counts.
      if (auto st = d_.SnapshotRepo->CreateTarget(ctx, bareTarget(source_id, p, y.time)); !st.ok()) {
        base::Log().Warn("repo import: create snapshot target from registry failed",
                         {{"source_id", source_id}, {"repo_path", p}, {"snap_time", y.time}, {"error", st.error()}});
      }
    }
    ++count;
  }
  if (count > 0) {
    base::Log().Info("repo import: created snapshots from registry metadata",
                     {{"source_id", source_id},
                      {"cloud_id", reg.CloudID},
                      {"count", count},
                      {"total_in_registry", reg.SnapshotCount}});
  }
  return count;
}

// Merges the registry's notes into the stored ones without overwriting what a stored note already
// has. A note is identified by repository path and snapshot time, so notes on one snapshot in two
// repositories stay separate.
void repoImportService::importNotesFromRegistry(const base::Context& ctx, int64_t source_id,
                                                const SourceRegistry& reg) {
  if (reg.Notes.empty() || !d_.SnapshotNoteRepo) return;
  // For example, path "/r" and time 1700000000000000 give "/r:1700000000000000".
  auto noteKey = [](const std::string& repo, int64_t t) { return repo + ":" + std::to_string(t); };
  std::map<std::string, snapshot::SnapshotNote> stored;
  if (auto listed = d_.SnapshotNoteRepo->List(ctx, source_id); listed.ok()) {
    for (auto& n : *listed) stored.emplace(noteKey(n.RepoPath, n.SnapshotTime), std::move(n));
  }
  int imported = 0, updated = 0;
  for (const auto& rn : reg.Notes) {
    auto it = stored.find(noteKey(rn.RepoPath, rn.SnapshotTime));
    if (it != stored.end()) {
      snapshot::SnapshotNote& n = it->second;
      // A stored note is touched only to fill a missing pushed-files value. Its content stays as
      // it is, even where the registry's differs, and running the import again finds nothing left
      // to fill.
      if (!n.PushedFiles.empty() || rn.PushedFiles.empty()) continue;
      n.PushedFiles = rn.PushedFiles;
      if (auto st = d_.SnapshotNoteRepo->Upsert(ctx, n); !st.ok()) {
        base::Log().Warn("repo import: update note pushed_files failed",
                         {{"source_id", source_id}, {"snapshot_time", rn.SnapshotTime}, {"error", st.error()}});
      } else {
        ++updated;
      }
      continue;
    }
    // A registry note without text creates no new note, even if it has pushed files.
    if (rn.Content.empty()) continue;
    snapshot::SnapshotNote n = noteFromRegistry(source_id, rn, d_.Clock->Now());
    if (auto st = d_.SnapshotNoteRepo->Create(ctx, &n); !st.ok()) {
      base::Log().Warn("repo import: create note from registry failed",
                       {{"source_id", source_id}, {"snapshot_time", rn.SnapshotTime}, {"error", st.error()}});
    } else {
      ++imported;
    }
  }
  if (imported > 0 || updated > 0) {
    base::Log().Info("repo import: imported/updated notes from registry",
                     {{"source_id", source_id}, {"imported", imported}, {"updated", updated}});
  }
}

// Copies the figures of the newest snapshot with a known file count to the source. Call it after
// snapshots or their counters have changed, as it reads the stored records anew.
void repoImportService::UpdateSourceStatsFromSnapshots(const base::Context& ctx, int64_t source_id) {
  if (!d_.SnapshotRepo || !d_.SourceRepo) return;
  auto page = d_.SnapshotRepo->List(ctx, source_id, {10000, 0});
  if (!page.ok()) return;
  const snapshot::Snapshot* best = nullptr;
  for (const auto& s : page->Items) {
    // Records without files are passed over, so a newer bare one cannot blank the figures. With
    // 120 files at time T and a bare record after T, the source gets T and 120. The pointer refers
    // into the page, which must stay alive and unmodified until the update below.
    if (s.FileCount > 0 && (!best || s.Timestamp > best->Timestamp)) best = &s;
  }
  // With no counted snapshot the source keeps the figures it has instead of being reset to zero.
  if (!best) return;
  if (auto st = d_.SourceRepo->UpdateRecoveryStats(ctx, source_id, best->Timestamp, best->FileCount, best->TotalSize);
      !st.ok()) {
    base::Log().Warn("repo import: update source stats failed", {{"source_id", source_id}, {"error", st.error()}});
  } else {
    base::Log().Info("repo import: updated source stats from snapshots",
                     {{"source_id", source_id}, {"file_count", best->FileCount}, {"total_size", best->TotalSize}});
  }
}

}  // namespace tarnel::services
