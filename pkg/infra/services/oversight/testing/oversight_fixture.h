// The fixture of the oversight tests: a migrated database with the real
// stores, the session and log services, the real retention service (whose
// VerifyRepo the verification cache runs), an in-memory key store, a fake
// clock, and helpers that build repositories with the engine: blobs
// encoded as a backup stores them (compressed, or sealed under a key) and
// manifests that reference them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ombrel-core/simple/blob_encode.h"
#include "ombrel-core/simple/keyfile.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/bytes.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/backup/unimplemented.h"
#include "pkg/domain/retention/op_locks.h"
#include "pkg/infra/retention/service.h"
#include "pkg/infra/services/backup/session_service.h"
#include "pkg/infra/services/common/testing/key_store_test_util.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/config/log_service.h"
#include "pkg/infra/services/oversight/oversight_service.h"
#include "pkg/infra/services/repository/blob_access.h"
#include "pkg/infra/sqlite/pin_repo.h"
#include "pkg/infra/sqlite/session_repo.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/snapshot_target_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace tarnel::services::testing {

using base::testing::bg;

inline constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";

// A backup service that reports the progress map a test sets.
class ProgressBackup : public backup::UnimplementedService {
 public:
  std::map<int64_t, backup::BackupProgress> GetAllProgress(const base::Context&) override {
    std::lock_guard lk(mu);
    return progress;
  }
  base::Status ForceFullBackup(const base::Context&, int64_t id) override {
    std::lock_guard lk(mu);
    forced.push_back(id);
    return base::OkStatus();
  }
  void SetPhase(int64_t id, const std::string& phase) {
    std::lock_guard lk(mu);
    progress[id].SourceID = id;
    progress[id].Phase = phase;
  }
  std::mutex mu;
  std::map<int64_t, backup::BackupProgress> progress;
  std::vector<int64_t> forced;
};

class OversightFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(tdb.db, nullptr);
    root = tdb.dir.path().string();
    sources = sqlite::NewSourceRepo(tdb.db, clock);
    snapshots = sqlite::NewSnapshotRepo(tdb.db);
    targets = sqlite::NewSnapshotTargetRepo(tdb.db);
    pins = sqlite::NewPinRepo(tdb.db);
    sessionRepo = sqlite::NewSessionRepo(tdb.db);
    sessions = NewSessionService(sessionRepo, snapshots, sources, clock);
    logs = NewLogService(tdb.db);
    locks = retention::NewRepoOpLocks(clock);
    retention::ServiceDeps rd;
    rd.sourceRepo = sources;
    rd.snapshotRepo = snapshots;
    rd.snapshotTargetRepo = targets;
    rd.pinRepo = pins;
    rd.logService = logs;
    rd.keyStore = keys;
    rd.repoOpLocks = locks;
    rd.clock = clock;
    rd.dataDir = root + "/data";
    rd.hostname = [] { return std::string("host-a"); };
    std::filesystem::create_directories(rd.dataDir);
    retentionSvc = std::make_shared<retention::RetentionService>(bg, rd);
    svc = Build();
    // Encrypted manifests open with the stored keys, as start-up's hook does.
    ombrel::simple::SetManifestDecryptHook(manifestDecryptHook(keys));
  }
  void TearDown() override {
    if (svc) svc->Stop();
    if (logs) logs->Close();
    ombrel::simple::SetManifestDecryptHook(nullptr);
  }

  std::shared_ptr<oversightService> Build() {
    OversightDeps d;
    d.sources = sources;
    d.snapshots = snapshots;
    d.targets = targets;
    d.sessions = sessions;
    d.pins = pins;
    d.retention = retentionSvc;
    d.logs = logs;
    d.clock = clock;
    auto s = NewOversightService(d);
    s->SetBackupService(backups);
    s->SetCryptoDeps(nullptr, keys, nullptr);
    return s;
  }

  // An enabled source with that schedule and those repositories.
  int64_t AddSource(const std::string& name, const std::vector<std::string>& repos = {},
                    const std::string& schedule = "daily", const std::string& retentionPolicy = "smart") {
    source::Source s;
    s.Path = "/home/u/" + name;
    s.Name = name;
    s.CloudID = std::string(kDevice) + "/" + name;
    s.DeviceID = kDevice;
    s.Enabled = true;
    s.Schedule = schedule;
    s.Retention = retentionPolicy;
    EXPECT_TRUE(sources->Create(bg, &s).ok());
    if (!repos.empty()) EXPECT_TRUE(sources->SetRepoPaths(bg, s.ID, repos).ok());
    return s.ID;
  }
  std::string CloudID(int64_t id) { return source::ResolveCloudID(*sources, bg, id); }

  void SetLastBackup(int64_t id, int64_t micros) {
    ASSERT_TRUE(tdb.db->Exec(bg, "UPDATE sources SET last_backup_at = ? WHERE id = ?", {micros, id}).ok());
  }
  // A snapshot row of the source, newest ones added last.
  void AddSnapshot(int64_t id, int64_t secs, int64_t files, int64_t bytes = 100) {
    snapshot::Snapshot s;
    s.SourceID = id;
    s.Timestamp = secs * 1'000'000;
    s.FileCount = files;
    s.TotalSize = bytes;
    s.Status = "completed";
    ASSERT_TRUE(snapshots->Create(bg, &s).ok());
  }
  // Sessions of the source, the first the newest.
  void AddSessions(int64_t id, const std::vector<std::string>& statuses) {
    int64_t start = clock->Now().UnixMicro();
    for (const auto& st : statuses) {
      session::BackupSession s;
      s.ID = base::Format("s-%d-%d", id, start);
      s.SourceID = id;
      s.Status = st;
      s.Trigger = "manual";
      s.StartedAt = start;
      start -= 60'000'000;
      ASSERT_TRUE(sessionRepo->CreateSession(bg, s).ok());
    }
  }

  // --- Repositories built with the engine ---

  // A repository folder; encrypted under key when one is given (the key
  // store then holds it).
  std::string MakeRepo(const std::string& name, std::optional<base::SecretBytes> key = std::nullopt) {
    const std::string path = root + "/" + name;
    EXPECT_TRUE(ombrel::simple::InitRepo(path, kDevice).ok());
    if (key) {
      EXPECT_TRUE(ombrel::simple::SaveQEK1KeyFile(path, key->view(), "pw").ok());
      keys->Set(path, key->view());
      repoKeys[path] = *key;
    }
    return path;
  }
  base::ByteView KeyOf(const std::string& repo) {
    auto it = repoKeys.find(repo);
    return it == repoKeys.end() ? base::ByteView() : it->second.view();
  }
  // A compressible plaintext of about 100 KiB, distinct per seed.
  static base::Bytes Plain(int seed) {
    std::string s;
    while (s.size() < 100 * 1024) s += base::Format("line %d of blob %d; ", s.size(), seed);
    return base::Bytes(s.begin(), s.end());
  }
  // Stores the blob as a backup would; answers its hash.
  std::string StoreBlob(const std::string& repo, base::ByteView plain) {
    auto store = ombrel::simple::NewLocalBlobStore(repo);
    ombrel::simple::BlobEncoderOptions o;
    o.key = KeyOf(repo);
    ombrel::simple::BlobEncoder enc(store, o);
    auto stored = enc.encode(plain, true, false);
    EXPECT_TRUE(stored.ok());
    const std::string hash = base::Sha256Hex(plain);
    EXPECT_TRUE(store->Put(bg, hash, *stored).ok());
    EXPECT_TRUE(store->SyncBarrier(bg).ok());
    (void)enc.Close();
    return hash;
  }
  // A manifest of the source at that second whose one file has those
  // chunks.
  void SaveManifest(const std::string& repo, int64_t id, int64_t secs, const std::vector<std::string>& chunks) {
    base::FakeClock at(base::Time::FromUnix(secs, 0));
    auto m = ombrel::simple::NewManifest(id, CloudID(id), "docs", "/home/u/docs", kDevice, at);
    ombrel::simple::FileEntry f;
    f.Name = "file.bin";
    f.Size = 0;
    for (const auto& h : chunks) {
      f.Chunks.push_back({h, 100 * 1024});
      f.Size += 100 * 1024;
    }
    f.ContentHash = chunks.empty() ? "" : chunks.front();
    m->AddFile(f);
    auto saved = ombrel::simple::SaveManifestWithKey(ombrel::simple::MetaDir(repo), *m, KeyOf(repo), at);
    ASSERT_TRUE(saved.ok()) << saved.error().message();
  }
  static void RemoveBlob(const std::string& repo, const std::string& hash) {
    ASSERT_TRUE(std::filesystem::remove(ombrel::simple::BlobPath(repo, hash)));
  }

  // Waits until the path's verification is cached (its GC record then
  // carries a verification time).
  bool WaitVerified(const std::string& repo) {
    return base::testing::WaitUntil([&] {
      auto h = svc->GetGCHealth(bg, repo);
      return h.ok() && h->VerifiedAt != 0;
    });
  }
  int64_t CleanupRows(const std::string& repo, const std::string& action) {
    return tdb.Count("SELECT COUNT(*) FROM cleanup_logs WHERE repo_path = ? AND action = ?", {repo, action});
  }

  TestDB tdb;
  std::string root;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::Time::FromUnix(1'800'000'000));
  std::shared_ptr<source::SourceRepo> sources;
  std::shared_ptr<snapshot::SnapshotRepo> snapshots;
  std::shared_ptr<snapshot::SnapshotTargetRepo> targets;
  std::shared_ptr<snapshot::PinRepo> pins;
  std::shared_ptr<session::Repo> sessionRepo;
  std::shared_ptr<session::Service> sessions;
  std::shared_ptr<logService> logs;
  std::shared_ptr<retention::RepoOpLocker> locks;
  std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
  std::map<std::string, base::SecretBytes> repoKeys;
  std::shared_ptr<retention::RetentionService> retentionSvc;
  std::shared_ptr<ProgressBackup> backups = std::make_shared<ProgressBackup>();
  std::shared_ptr<oversightService> svc;
};

}  // namespace tarnel::services::testing
