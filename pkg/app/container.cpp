// initContainer: the application container with its engine objects, its
// repositories over the configuration database and the device identity.
#include "pkg/app/container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/crypto/aes_encryptor.h"
#include "pkg/app/container_builder.h"
#include "pkg/base/bytes.h"
#include "pkg/base/log.h"
#include "pkg/domain/event/event.h"
#include "pkg/infra/sqlite/auth_repos.h"
#include "pkg/infra/sqlite/blob_ref_repo.h"
#include "pkg/infra/sqlite/cloud_backend_repo.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/dbconfig_repo.h"
#include "pkg/infra/sqlite/dual_write_config_repo.h"
#include "pkg/infra/sqlite/dual_write_note_pin_repo.h"
#include "pkg/infra/sqlite/keystore_repo.h"
#include "pkg/infra/sqlite/peer_repos.h"
#include "pkg/infra/sqlite/pending_sync_repo.h"
#include "pkg/infra/sqlite/pin_repo.h"
#include "pkg/infra/sqlite/repository_repo.h"
#include "pkg/infra/sqlite/snapshot_note_repo.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/snapshot_target_repo.h"
#include "pkg/infra/sqlite/sync_job_repo.h"

namespace tarnel::app {

namespace {
base::Logger Log() { return base::Log().With({{"component", "bootstrap"}}); }
}  // namespace

bool isValidDeviceID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

base::Result<std::string> GenerateDeviceID(const std::string& data_dir) {
  std::string path = data_dir + "/device_id";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::Errorf("device id file %s cannot be read: %s", path, std::strerror(errno));
    {
      std::stringstream ss;
      ss << in.rdbuf();
      std::string text = ss.str();
      // An id with a line end or blanks around it (an editor's save) is the
      // same id: the identity must not change by accident.
      const char* ws = " \t\r\n\v\f";
      size_t b = text.find_first_not_of(ws);
      size_t e = text.find_last_not_of(ws);
      std::string id = b == std::string::npos ? "" : text.substr(b, e - b + 1);
      if (isValidDeviceID(id)) return id;
      // The manifests of this machine are stored under its id: a damaged
      // file is never replaced by a new identity without a word.
      return base::Errorf(
          "device id file %s holds no device id (32 hexadecimal characters); put this machine's id back, or remove "
          "the file to give it a new identity",
          path);
    }
  }
  auto raw = base::RandomBytes(16);
  if (!raw.ok()) {
    // Without a random source nothing secure can run; stop rather than
    // invent an identity.
    std::fprintf(stderr, "device id: %s\n", raw.error().message().c_str());
    std::abort();
  }
  std::string id = base::HexEncode(*raw);
  // Written under a temporary name and renamed, so a crash never leaves a
  // half-written id behind. A failure is ignored: the id still serves this run.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    bool ok = ::write(fd, id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
  }
  return id;
}

base::Result<std::shared_ptr<Container>> initContainer(const base::Context& ctx, const std::string& data_dir,
                                                       std::shared_ptr<sqlite::DB> db,
                                                       std::shared_ptr<event::Bus> events) {
  auto c = std::make_shared<Container>();
  // 1. The engine's encryptor with an empty key cache.
  c->Encryptor = ombrel::crypto::NewAESEncryptor();
  // 2. The key/value settings store inside the configuration mirror store,
  //    which keeps <data>/config.json in step with the database.
  auto mirror = sqlite::NewDualWriteConfigRepo(sqlite::NewConfigRepo(db), db, data_dir);
  c->ConfigRepo = mirror;
  // 3. A database without sources next to a mirror file is refilled from
  //    the file before anything reads it; otherwise the file is rewritten
  //    from the database.
  if (mirror->NeedsRestore(ctx)) {
    Log().Info("app_config is empty but config.json exists — restoring from JSON");
    auto restored = mirror->RestoreFromJSON(ctx);
    if (!restored.ok()) {
      Log().Error("config.json restore failed", {{"error", restored.error()}});
    } else if (*restored > 0) {
      Log().Info("restored config entries from config.json", {{"restored", *restored}});
    }
  } else {
    mirror->writeJSONFromCache();
  }
  // 4. The device identity.
  auto device = GenerateDeviceID(data_dir);
  if (!device.ok()) return device.error();
  c->DeviceID = *device;
  // 5. The compressor.
  c->Compressor = ombrel::compress::NewCompressor("zstd", 3);
  // 6. The repositories, in field order.
  c->SourceRepo = mirror->SourceRepo();
  c->SnapshotRepo = sqlite::NewSnapshotRepo(db);
  c->SnapshotTargetRepo = sqlite::NewSnapshotTargetRepo(db);
  c->RepositoryRepo = sqlite::NewRepositoryRepo(db);
  c->CloudBackendRepo = sqlite::NewCloudBackendRepo(db);
  c->SyncJobRepo = sqlite::NewSyncJobRepo(db);
  c->PendingSyncRepo = sqlite::NewPendingSyncRepo(db);
  c->PinRepo = sqlite::NewDualWritePinRepo(sqlite::NewPinRepo(db), data_dir);
  c->SnapshotNoteRepo = sqlite::NewDualWriteSnapshotNoteRepo(sqlite::NewSnapshotNoteRepo(db), data_dir, db);
  c->BlobRefRepo = sqlite::NewSnapshotBlobRefRepo(db);
  c->ConfigVaultTargetRepo = sqlite::NewConfigVaultTargetRepo(db);
  c->ConfigVaultRunRepo = sqlite::NewConfigVaultRunRepo(db);
  {
    auto keys = sqlite::NewKeyStoreRepo(db);
    keys->migrateLegacyPeerKeys();
    c->KeyStore = keys;
  }
  c->DBRepo = sqlite::NewDBConfigRepo(db);
  c->RevokedSessionRepo = sqlite::NewRevokedSessionRepo(db);
  c->LoginAuditRepo = sqlite::NewLoginAuditRepo(db);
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

}  // namespace tarnel::app
