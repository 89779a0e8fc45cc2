// The backup end-to-end fixture with the upload of finished backups to cloud
// repositories wired in, over the fixture's own stores. A test's configure
// calls wireUploader with the backend factory it wants (a fake one, or the
// real one over the fixture servers). Tests only.
#pragma once

#include <memory>
#include <string>

#include "pkg/infra/services/backup/backup_cloud_sync.h"
#include "pkg/infra/services/backup/testing/backup_e2e_fixture.h"
#include "pkg/infra/sqlite/cloud_backend_repo.h"
#include "pkg/infra/sqlite/peer_repos.h"
#include "pkg/infra/sqlite/pending_sync_repo.h"

namespace tarnel::services::testing {

class CloudUploadFixture : public BackupE2EFixture {
 protected:
  // The machine key the fixture's backend and peer rows are sealed with.
  static base::SecretBytes machineKey() { return base::SecretBytes(base::Bytes(32, 7)); }

  // Makes `clouds`, `pending` and `uploader`, and hands the uploader and the
  // pending-sync store to the backup service.
  void wireUploader(BackupServiceDeps& deps, std::shared_ptr<cloud::BackendFactory> factory) {
    clouds = sqlite::NewCloudBackendRepo(db.db, machineKey);
    pending = sqlite::NewPendingSyncRepo(db.db);
    CloudUploaderDeps u;
    u.Pass.DataDir = data.string();
    u.Pass.DeviceID = "dev1";
    u.Pass.PeerRepo = sqlite::NewPeerRepoSQLite(db.db, machineKey);
    u.Pass.CloudBackendRepo = clouds;
    u.Pass.BackendFactory = std::move(factory);
    u.Pass.SourceRepo = sources;
    u.Pass.KeyStore = keys;
    u.Pass.LogService = logs;
    u.SnapshotRepo = snapshots;
    u.PendingSyncRepo = pending;
    u.RepoOpLocks = locks;
    u.Events = bus;
    uploader = std::make_shared<CloudUploader>(std::move(u));
    deps.PendingSyncRepo = pending;
    deps.Uploader = [up = uploader](const base::Context&, const RemoteUploadJob& job) { up->Upload(job); };
  }
  void TearDown() override {
    if (uploader) uploader->Close();
    BackupE2EFixture::TearDown();
  }
  // The status of the snapshot target on a repository; "" when none.
  std::string Status(const std::string& repo) {
    std::string out;
    (void)db.db->QueryRow(bg, "SELECT status FROM snapshot_targets WHERE repo_path = ?", {repo},
                          [&](const sqlite::Row& r) -> base::Status {
                            out = r.Text(0);
                            return base::Status();
                          });
    return out;
  }

  std::shared_ptr<repository::CloudBackendRepo> clouds;
  std::shared_ptr<sync::PendingSyncRepo> pending;
  std::shared_ptr<CloudUploader> uploader;
};

}  // namespace tarnel::services::testing
