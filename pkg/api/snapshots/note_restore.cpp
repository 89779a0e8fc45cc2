// Restoring notes from a source registry (see note_restore.h).
#include "pkg/api/snapshots/note_restore.h"

#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include "ombrel-core/simple/cloud_id.h"
#include "ombrel-core/simple/registry.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/time.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/service.h"
#include "pkg/domain/source/source.h"
#include "pkg/infra/services/source/source_registry_meta.h"

namespace tarnel::api {

namespace {

// The registry of a cloud repository path "cloud://<id>/<base>": nothing
// for a path of fewer than three parts or an unreadable id.
std::optional<ombrel::simple::SourceRegistry> cloudRegistry(const NoteRestoreDeps& d, const base::Context& ctx,
                                                            const std::string& path, const std::string& cloud_id) {
  std::string_view rest = std::string_view(path).substr(repository::kCloudScheme.size());
  if (rest.empty()) return std::nullopt;
  const size_t slash = rest.find('/');
  std::string_view idText = rest.substr(0, slash);
  std::string base = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
  int64_t id = 0;
  auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
  if (idText.empty() || ec != std::errc() || end != idText.data() + idText.size()) return std::nullopt;
  if (!base.empty() && base.back() != '/') base += '/';
  auto reg = d.downloadCloudRegistry(ctx, id, base, cloud_id);
  if (!reg.ok()) return std::nullopt;
  return std::move(*reg);
}

// The first registry of the source: a cloud repository's (its local copy
// refreshed with it), else the first local copy or local repository that
// holds one.
std::optional<ombrel::simple::SourceRegistry> findRegistry(const NoteRestoreDeps& d, const base::Context& ctx,
                                                           const std::vector<std::string>& paths,
                                                           const std::string& cloud_id) {
  if (d.downloadCloudRegistry) {
    for (const auto& p : paths) {
      if (!repository::IsCloudPath(p)) continue;
      auto reg = cloudRegistry(d, ctx, p, cloud_id);
      if (!reg) continue;
      // A local copy that cannot be written does not stop the restore.
      if (d.registry) (void)d.registry->SaveRegistryCopy(ctx, p, *reg);
      return reg;
    }
  }
  for (const auto& p : paths) {
    auto reg = ombrel::simple::LoadSourceRegistry(repository::SourceRegistryDir(d.dataDir, p, cloud_id), cloud_id);
    if (reg.ok()) return std::move(*reg);
  }
  return std::nullopt;
}

}  // namespace

base::Result<NoteRestoreCounts> restoreNotesFromRegistry(const NoteRestoreDeps& d, const base::Context& ctx,
                                                         int64_t source_id) {
  if (!d.sources || !d.snapshots) return base::Error("source or snapshot service not available");
  auto got = d.sources->GetByID(ctx, source_id);
  if (!got.ok()) return base::Error::Wrap(base::Format("get source %d", source_id), got.error());
  if (!got->has_value()) return base::Errorf("source %d not found", source_id);
  const source::Source& src = **got;
  const std::string cloudID = src.CloudID.empty() ? std::to_string(source_id) : src.CloudID;
  // The cloud id names folders below the data directory and the metadata
  // folders: one that would leave them is refused.
  if (auto st = ombrel::simple::validateCloudID(cloudID); !st.ok()) {
    return base::Error::Wrap(base::Format("source %d", source_id), st.error());
  }

  NoteRestoreCounts counts;
  auto reg = findRegistry(d, ctx, src.RepoPaths, cloudID);
  if (!reg || reg->Notes.empty()) return counts;

  std::map<std::string, snapshot::SnapshotNote> existing;
  if (auto notes = d.snapshots->ListNotes(ctx, source_id); notes.ok()) {
    for (auto& n : *notes) existing[base::Format("%s:%d", n.RepoPath, n.SnapshotTime)] = std::move(n);
  }
  const base::Time now = (d.clock ? d.clock : base::SystemClock())->Now();
  for (const auto& rn : reg->Notes) {
    const std::string key = base::Format("%s:%d", rn.RepoPath, rn.SnapshotTime);
    if (auto it = existing.find(key); it != existing.end()) {
      // Only pushed files missing here are taken over; the rest of a note
      // that exists stays as it is.
      if (!it->second.PushedFiles.empty() || rn.PushedFiles.empty()) continue;
      it->second.PushedFiles = rn.PushedFiles;
      if (auto st = d.snapshots->UpsertNote(ctx, it->second); !st.ok()) {
        base::Log().Warn("restore notes: update pushed_files failed", {{"component", "api"},
                                                                       {"source_id", source_id},
                                                                       {"snapshot_time", rn.SnapshotTime},
                                                                       {"error", st.message()}});
        continue;
      }
      ++counts.updated;
      continue;
    }
    if (rn.Content.empty()) continue;
    snapshot::SnapshotNote n = services::noteFromRegistry(source_id, rn, now);
    if (auto st = d.snapshots->CreateNote(ctx, &n); !st.ok()) {
      base::Log().Warn("restore notes: create note failed", {{"component", "api"},
                                                             {"source_id", source_id},
                                                             {"snapshot_time", rn.SnapshotTime},
                                                             {"error", st.message()}});
      continue;
    }
    ++counts.imported;
  }
  if (counts.imported > 0 || counts.updated > 0) {
    base::Log().Info(
        "restore notes: imported/updated from registry",
        {{"component", "api"}, {"source_id", source_id}, {"imported", counts.imported}, {"updated", counts.updated}});
  }
  if (d.refreshRegistry) d.refreshRegistry(ctx, source_id);
  return counts;
}

}  // namespace tarnel::api
