// Data directories for the recovery tests: each has its own migrated
// database, machine key, stores and recovery service, and an in-memory
// cloud backend factory; repositories are written by the engine's own
// backup pipeline.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ombrel-core/crypto/aes_encryptor.h"
#include "ombrel-core/crypto/metadata.h"
#include "ombrel-core/simple/keyfile.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/pipeline.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/testing/testing.h"
#include "pkg/base/time.h"
#include "pkg/domain/cloud/testing/fake_backend.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/recovery/recovery_service.h"
#include "pkg/infra/sqlite/cloud_backend_repo.h"
#include "pkg/infra/sqlite/keystore_repo.h"
#include "pkg/infra/sqlite/pin_repo.h"
#include "pkg/infra/sqlite/repository_repo.h"
#include "pkg/infra/sqlite/snapshot_note_repo.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/snapshot_target_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace tarnel::services::testing {

namespace fs = std::filesystem;

inline void WriteText(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// One engine backup run of a folder into a local repository (key empty for
// a plain repository). The run starts in a later second than `after` (Unix
// seconds), so that two runs never share a snapshot time.
inline std::shared_ptr<ombrel::simple::Manifest> EngineBackup(const std::string& repo, const std::string& src,
                                                              int64_t source_id, const std::string& device,
                                                              base::ByteView key, int64_t after = 0) {
  EXPECT_TRUE(base::testing::WaitUntil([&] { return base::Now().Unix() > after; }));
  ombrel::simple::PipelineConfig c;
  c.RepoRoot = repo;
  c.SourceID = source_id;
  c.CloudID = device + "/" + std::to_string(source_id);
  c.SourceName = fs::path(src).filename().string();
  c.SourcePath = src;
  c.DeviceID = device;
  c.Key.assign(key.begin(), key.end());
  c.WorkerCount = 2;
  // The writing installation opens its own earlier manifests with its key.
  if (!key.empty()) {
    ombrel::simple::SetManifestDecryptHook(
        [k = c.Key](base::ByteView data) { return ombrel::crypto::DecryptManifest(data, k); });
  }
  auto p = ombrel::simple::NewSimplePipeline(ombrel::simple::NewLocalBlobStore(repo), c);
  auto r = p->Run(base::Context::Background());
  EXPECT_TRUE(p->Close().ok());
  ombrel::simple::SetManifestDecryptHook(nullptr);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? r->Snapshot->Expand() : nullptr;
}

inline int64_t UnixOf(const ombrel::simple::Manifest& m) { return base::ParseRFC3339(m.Timestamp)->Unix(); }

// Copies every file of a local repository into a backend under a base path
// ("" for its root), keys with "/" separators.
inline void CopyIntoBackend(const std::string& repo, cloud::testing::FakeBackend& backend,
                            const std::string& base = "") {
  for (const auto& e : fs::recursive_directory_iterator(repo)) {
    if (!e.is_regular_file()) continue;
    std::string key = fs::relative(e.path(), repo).generic_string();
    backend.SetObject(base.empty() ? key : base + "/" + key, base::testing::ReadFileText(e.path()));
  }
}

// A data directory: database, machine key, stores and the recovery service.
struct RecoveryDataDir {
  explicit RecoveryDataDir(uint8_t machine_key = 1, bool with_factory = true) {
    auto mk = [machine_key] { return base::SecretBytes(base::Bytes(32, machine_key)); };
    sources = sqlite::NewSourceRepo(t.db);
    snaps = sqlite::NewSnapshotRepo(t.db);
    targets = sqlite::NewSnapshotTargetRepo(t.db);
    repos = sqlite::NewRepositoryRepo(t.db);
    clouds = sqlite::NewCloudBackendRepo(t.db, mk);
    pins = sqlite::NewPinRepo(t.db);
    notes = sqlite::NewSnapshotNoteRepo(t.db);
    keys = sqlite::NewKeyStoreRepo(t.db, mk);
    if (with_factory) factory = std::make_shared<cloud::testing::FakeBackendFactory>();
    dataDir = (t.dir.path() / "data").string();
    fs::create_directories(dataDir);
  }
  ~RecoveryDataDir() { svc.reset(); }

  RecoveryServiceDeps Deps() {
    RecoveryServiceDeps d;
    d.SourceRepo = sources;
    d.SnapshotRepo = snaps;
    d.SnapshotTargetRepo = targets;
    d.CloudBackendRepo = clouds;
    d.RepoRepo = repos;
    d.PinRepo = pins;
    d.NoteRepo = notes;
    d.KeyStore = keys;
    d.Encryptor = ombrel::crypto::NewAESEncryptor();
    d.Factory = factory;
    d.DataDir = dataDir;
    return d;
  }
  recoveryService& Service() {
    if (!svc) svc = NewRecoveryService(Deps());
    return *svc;
  }

  // A stored cloud backend of this type; its id.
  int64_t AddBackend(const std::string& type, const std::string& name = "bucket") {
    repository::CloudBackend b;
    b.Type = type;
    b.Name = name;
    b.Config.Type = type;
    b.Config.Name = name;
    EXPECT_TRUE(clouds->Create(ctx, &b).ok());
    return b.ID;
  }

  // Starts a recovery and waits for its end.
  recovery::RecoveryProgress Recover(const std::string& path, const std::string& password = "") {
    auto st = Service().StartRecovery(ctx, {path, password});
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
    recovery::RecoveryProgress p;
    EXPECT_TRUE(base::testing::WaitUntil([&] {
      auto got = Service().GetRecoveryProgress(ctx, path);
      if (!got.ok()) return false;
      p = *got;
      return p.Status != "running";
    }));
    return p;
  }

  int64_t Rows(const std::string& table) { return t.Count("SELECT COUNT(*) FROM " + table); }

  base::Context ctx = base::Context::Background();
  TestDB t;
  std::shared_ptr<source::SourceRepo> sources;
  std::shared_ptr<snapshot::SnapshotRepo> snaps;
  std::shared_ptr<snapshot::SnapshotTargetRepo> targets;
  std::shared_ptr<repository::RepositoryRepo> repos;
  std::shared_ptr<repository::CloudBackendRepo> clouds;
  std::shared_ptr<snapshot::PinRepo> pins;
  std::shared_ptr<snapshot::SnapshotNoteRepo> notes;
  std::shared_ptr<vault::KeyStore> keys;
  std::shared_ptr<cloud::testing::FakeBackendFactory> factory;
  std::string dataDir;
  std::shared_ptr<recoveryService> svc;
};

}  // namespace tarnel::services::testing
