// The registry step and the snapshot discovery of the patrol: the source
// registry of every enabled source rewritten in each of its local and
// cloud repositories (only the fields the patrol owns, through the one
// registry writer), and the snapshots that another installation wrote into
// the repositories of a read-only source recorded in the database.
//
// Manifest folders are read under the cloud id the engine writes; the
// registry file keeps its own cloud id (the stored one, else the decimal
// id). Remote paths other than cloud:// ones ("s3://", "webdav://",
// "sftp://", "peer://") are neither written nor searched.
#include <set>
#include <utility>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/log.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/services/repository/remote_backend.h"
#include "pkg/infra/services/safety/patrol_internal.h"
#include "pkg/infra/services/safety/patrol_service.h"
#include "pkg/infra/services/source/source_registry_meta.h"
#include "pkg/platform/host.h"

namespace tarnel::safety {

using detail::plog;

namespace {

// The registry's form of a source's creation time: RFC 3339 UTC, whole
// seconds.
std::string createdAtText(int64_t micros) { return base::Time::FromUnixMicro(micros).UTC().FormatRFC3339(); }

}  // namespace

base::Result<std::shared_ptr<cloud::Backend>> PatrolService::openCloud(const base::Context& ctx,
                                                                       const std::string& path) {
  return services::createRemoteBackend(ctx, d.peerRepo, d.cloudBackendRepo, d.backendFactory, d.dataDir, path);
}

void PatrolService::syncSourceRegistries(const base::Context& ctx) {
  if (!d.registryUpdater) return;
  auto sources = d.sourceRepo->ListEnabled(ctx);
  if (!sources.ok()) {
    plog().Error("sync source registries: list sources failed", {{"error", sources.error()}});
    return;
  }
  const std::string host = platform::Hostname();
  for (const auto& src : *sources) {
    // A running backup writes the same registries; this pass leaves them.
    if (d.backups && d.backups->IsRunning(src.ID)) continue;
    const std::string regID = services::registryCloudID(src);
    const std::string manifestsID = engineCloudID(src);
    auto paths = d.sourceRepo->GetRepoPaths(ctx, src.ID);
    if (!paths.ok()) continue;
    for (const auto& repo : *paths) {
      const bool cloud = repository::IsCloudPath(repo);
      if (repository::IsRemotePath(repo) && !cloud) continue;
      std::optional<std::vector<std::string>> stamps;
      std::shared_ptr<cloud::Backend> remote;
      if (cloud) {
        // The path names its backend; a backend that no longer exists, or
        // that the factory cannot open, is passed over.
        auto opened = openCloud(ctx, repo);
        if (!opened.ok()) continue;
        remote = *opened;
        cloudstore::CloudBlobStore store(remote, "");
        auto listed = store.ListManifestTimestamps(ctx, manifestsID);
        if (listed.ok()) stamps = std::move(*listed);
      } else {
        auto listed = ombrel::simple::ListManifestTimestamps(ombrel::simple::MetaDir(repo), manifestsID);
        if (listed.ok()) stamps = std::move(*listed);
      }
      // A listing that failed keeps the stored count and newest snapshot.
      auto change = [&](ombrel::simple::SourceRegistry& reg) {
        reg.CloudID = regID;
        reg.Name = src.Name;
        reg.Path = src.Path;
        reg.DeviceID = src.DeviceID;
        reg.Hostname = host;
        reg.OS = "linux";
        if (stamps) {
          reg.SnapshotCount = static_cast<int64_t>(stamps->size());
          reg.LastSnapshot = stamps->empty() ? std::string() : stamps->back();
        }
        reg.CreatedAt = createdAtText(src.CreatedAt);
        if (d.registryMetaFn) d.registryMetaFn(ctx, reg, src.ID, d.pinRepo.get(), d.noteRepo.get());
      };
      auto r = d.registryUpdater->RewriteRegistryFields(ctx, repo, regID, remote, change);
      if (remote) (void)remote->Close();
      if (!r.load.ok()) {
        base::Log().Warn("patrol: stored source registry unreadable, left alone",
                         {{"cloud_id", regID}, {"repo", repo}, {"error", r.load.error()}});
      } else if (!r.save.ok()) {
        base::Log().Warn(
            cloud ? "patrol: cloud source registry upload failed" : "patrol: local source registry save failed",
            {{"cloud_id", regID}, {"repo", repo}, {"error", r.save.error()}});
      }
    }
  }
}

void PatrolService::discoverNewSnapshots(const base::Context& ctx, const source::Source& src,
                                         const std::vector<std::string>& paths) {
  if (!d.snapshotRepo || !src.ReadOnly) return;
  const std::string cloudID = engineCloudID(src);
  auto known = d.snapshotRepo->List(ctx, src.ID, {100000, 0});
  if (!known.ok()) return;
  std::set<int64_t> times;
  for (const auto& s : known->Items) times.insert(s.Timestamp);
  for (const auto& repo : paths) {
    std::vector<std::string> stamps;
    if (repository::IsCloudPath(repo)) {
      if (repository::ParseCloudPath(repo).BackendID <= 0) continue;
      auto opened = openCloud(ctx, repo);
      if (!opened.ok()) continue;
      cloudstore::CloudBlobStore store(*opened, "");
      auto listed = store.ListManifestTimestamps(ctx, cloudID);
      if (listed.ok()) stamps = std::move(*listed);
      (void)(*opened)->Close();
    } else if (!repository::IsRemotePath(repo)) {
      auto listed = ombrel::simple::ListManifestTimestamps(ombrel::simple::MetaDir(repo), cloudID);
      if (listed.ok()) stamps = std::move(*listed);
    }
    int64_t added = 0;
    for (const auto& ts : stamps) {
      auto t = base::ParseRFC3339(ts);
      if (!t.ok()) continue;
      const int64_t micros = t->UnixMicro();
      if (times.count(micros)) continue;
      snapshot::Snapshot s;
      s.SourceID = src.ID;
      s.Timestamp = micros;
      s.Status = "complete";
      s.CreatedAt = micros;
      if (!d.snapshotRepo->Create(ctx, &s).ok()) continue;
      snapshot::SnapshotTarget tg;
      tg.SourceID = src.ID;
      tg.RepoPath = repo;
      tg.SnapshotTime = micros;
      tg.Status = "complete";
      tg.CreatedAt = micros;
      (void)d.snapshotRepo->CreateTarget(ctx, tg);
      times.insert(micros);
      ++added;
    }
    if (added > 0) {
      plog().Info("patrol: discovered new snapshots",
                  {{"source_id", src.ID}, {"cloud_id", cloudID}, {"repo", repo}, {"new_count", added}});
    }
  }
}

}  // namespace tarnel::safety
