// initContainer: the application container with its engine objects, its
// repositories over the configuration database and the device identity.
//
// A repository whose table store is not part of this program yet is one
// `absent(...)` line; its field stays empty and its readers answer as for
// an absent service.
#include "pkg/app/container.h"

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/crypto/aes_encryptor.h"
#include "pkg/base/log.h"
#include "pkg/bootstrap/startup.h"
#include "pkg/domain/event/event.h"
#include "pkg/infra/sqlite/blob_ref_repo.h"
#include "pkg/infra/sqlite/cloud_backend_repo.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/dbconfig_repo.h"
#include "pkg/infra/sqlite/keystore_repo.h"
#include "pkg/infra/sqlite/peer_repos.h"
#include "pkg/infra/sqlite/pending_sync_repo.h"
#include "pkg/infra/sqlite/pin_repo.h"
#include "pkg/infra/sqlite/repository_repo.h"
#include "pkg/infra/sqlite/snapshot_note_repo.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/snapshot_target_repo.h"
#include "pkg/infra/sqlite/source_repo.h"
#include "pkg/infra/sqlite/sync_job_repo.h"

namespace tarnel::bootstrap {

namespace {
// A repository whose store this program does not build yet.
void absent(const char*) {}
}  // namespace

base::Result<std::shared_ptr<app::Container>> initContainer(const base::Context&, const std::string& data_dir,
                                                            std::shared_ptr<sqlite::DB> db,
                                                            std::shared_ptr<event::Bus> events) {
  auto c = std::make_shared<app::Container>();
  // 1. The engine's encryptor with an empty key cache.
  c->Encryptor = ombrel::crypto::NewAESEncryptor();
  // 2.-3. The key/value settings store.
  c->ConfigRepo = sqlite::NewConfigRepo(db);
  absent("config mirror");  // NewDualWriteConfigRepo over it, NeedsRestore/RestoreFromJSON or the mirror rewrite
  // 4. The device identity.
  c->DeviceID = GenerateDeviceID(data_dir);
  // 5. The compressor.
  c->Compressor = ombrel::compress::NewCompressor("zstd", 3);
  // 6. The repositories, in field order.
  c->SourceRepo = sqlite::NewSourceRepo(db);
  c->SnapshotRepo = sqlite::NewSnapshotRepo(db);
  c->SnapshotTargetRepo = sqlite::NewSnapshotTargetRepo(db);
  c->RepositoryRepo = sqlite::NewRepositoryRepo(db);
  c->CloudBackendRepo = sqlite::NewCloudBackendRepo(db);
  c->SyncJobRepo = sqlite::NewSyncJobRepo(db);
  c->PendingSyncRepo = sqlite::NewPendingSyncRepo(db);
  c->PinRepo = sqlite::NewPinRepo(db);
  c->SnapshotNoteRepo = sqlite::NewSnapshotNoteRepo(db);
  c->BlobRefRepo = sqlite::NewSnapshotBlobRefRepo(db);
  c->ConfigVaultTargetRepo = sqlite::NewConfigVaultTargetRepo(db);
  c->ConfigVaultRunRepo = sqlite::NewConfigVaultRunRepo(db);
  {
    auto keys = sqlite::NewKeyStoreRepo(db);
    keys->migrateLegacyPeerKeys();
    c->KeyStore = keys;
  }
  c->DBRepo = sqlite::NewDBConfigRepo(db);
  c->PeerRepo = sqlite::NewPeerRepoSQLite(db);
  c->PeerDeviceStore = sqlite::NewPeerDeviceStore(db);
  c->ReceiveRepoRepo = sqlite::NewReceiveRepoSQLite(db);
  c->SyncSessionRepo = sqlite::NewSyncSessionSQLite(db);
  c->InviteCodeRepo = sqlite::NewInviteCodeSQLite(db);
  // 7. The rest of the fields of this stage.
  c->DataDir = data_dir;
  c->DB = std::move(db);
  c->Events = std::move(events);
  return c;
}

}  // namespace tarnel::bootstrap
