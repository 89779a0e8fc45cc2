// The fixture of the safety services' integration tests: the real backup
// service over engine-written local repositories (BackupE2EFixture) with
// the hand-off writer, the snapshot service with the real manifest reader,
// the SQL pin, target and configuration stores, and the retention service
// whose deletion lock is stored in that configuration store. The services
// under test are built by each test on their own fake clock.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/crypto/aes_encryptor.h"
#include "ombrel-core/simple/manifest_file.h"
#include "pkg/infra/retention/service.h"
#include "pkg/infra/services/backup/testing/backup_e2e_fixture.h"
#include "pkg/infra/services/manifest/manifest_reader.h"
#include "pkg/infra/services/repository/blob_access.h"
#include "pkg/infra/services/safety/indexer_manifest.h"
#include "pkg/infra/services/safety/preview_cache.h"
#include "pkg/infra/services/snapshot/snapshot_service.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/pin_repo.h"
#include "pkg/infra/sqlite/snapshot_target_repo.h"

namespace tarnel::safety::testing {

namespace fs = std::filesystem;

class SafetyE2EFixture : public services::testing::BackupE2EFixture {
 protected:
  void SetUp() override {
    BackupE2EFixture::SetUp();
    ombrel::simple::SetManifestDecryptHook(services::manifestDecryptHook(keys));
    auto reader = services::NewManifestFallbackService(sources, snapshots, targets, ombrel::crypto::NewAESEncryptor(),
                                                       keys, ombrel::compress::NewCompressor("zstd", 3), data.string());
    services::SnapshotServiceDeps sd;
    sd.snapshotRepo = snapshots;
    sd.snapshotTgtRepo = targets;
    sd.pinRepo = pins;
    sd.sourceRepo = sources;
    sd.manifestFallback = reader;
    sd.previewOverlay = preview;
    snapSvc = services::NewSnapshotService(std::move(sd));
    retentionSvc = newRetention();
  }
  void TearDown() override {
    if (snapSvc) snapSvc->Close();
    BackupE2EFixture::TearDown();
    ombrel::simple::SetManifestDecryptHook(nullptr);
  }
  void configure(services::BackupServiceDeps& d) override {
    d.HandoffWriter = WriteOMBRELManifest;
    d.PinRepo = pins;
  }

  // A retention service over the fixture's stores, as a restart builds it.
  std::shared_ptr<retention::RetentionService> newRetention() {
    retention::ServiceDeps d;
    d.sourceRepo = sources;
    d.snapshotRepo = snapshots;
    d.snapshotTargetRepo = targets;
    d.pinRepo = pins;
    d.configRepo = configs;
    d.repoOpLocks = locks;
    d.clock = clock;
    d.dataDir = data.string();
    d.hostname = [] { return std::string("host-a"); };
    return std::make_shared<retention::RetentionService>(bg, std::move(d));
  }

  // A folder source of n small files "f<i>.txt" and its repositories.
  source::Source makeFilesSource(const std::string& name, int n, const std::vector<std::string>& repos) {
    fs::path dir = db.dir.path() / ("files-" + name);
    for (int i = 0; i < n; ++i) {
      services::testing::WriteFile(dir / ("f" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
    }
    source::Source s;
    s.Path = dir.string();
    s.Name = name;
    s.Enabled = true;
    s.Schedule = source::kScheduleManual;
    s.Retention = source::kRetentionKeepAll;
    s.DeviceID = "dev1";
    EXPECT_TRUE(sources->Create(bg, &s).ok());
    EXPECT_TRUE(sources->SetRepoPaths(bg, s.ID, repos).ok());
    s.RepoPaths = repos;
    return s;
  }

  // Replaces every "f<i>.txt" of the source by "f<i>.txt.locked" of other
  // content, as ransomware does.
  void encryptAll(const source::Source& s) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(s.Path)) files.push_back(e.path());
    for (const auto& p : files) {
      services::testing::WriteFile(p.string() + ".locked", "XXXX" + p.filename().string());
      fs::remove(p);
    }
  }

  // One backup run, the fake clock moved on first so the run is not too
  // soon after the previous one.
  int64_t backup(const source::Source& s) {
    clock->Advance(std::chrono::seconds(31));
    // The engine names a snapshot by the wall clock's second: a run in the
    // second of the one before would stand for the same snapshot.
    const int64_t second = base::Now().Unix();
    EXPECT_TRUE(base::testing::WaitUntil([&] { return base::Now().Unix() > second; }, std::chrono::seconds(5),
                                         std::chrono::milliseconds(10)));
    auto st = svc->BackupSource(bg, s.ID, "manual");
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
    auto page = snapshots->List(bg, s.ID, {});
    return page.ok() && !page->Items.empty() ? page->Items.front().Timestamp : 0;
  }

  std::string repo(const std::string& name) {
    auto p = db.dir.path() / ("repo-" + name);
    fs::create_directories(p);
    return p.string();
  }

  std::shared_ptr<snapshot::SnapshotTargetRepo> targets = sqlite::NewSnapshotTargetRepo(db.db);
  std::shared_ptr<snapshot::PinRepo> pins = sqlite::NewPinRepo(db.db);
  std::shared_ptr<config::ConfigRepo> configs =
      sqlite::NewConfigRepo(db.db, [] { return base::SecretBytes(base::Bytes(32, 7)); });
  std::shared_ptr<PreviewCache> preview = std::make_shared<PreviewCache>();
  std::shared_ptr<services::snapshotService> snapSvc;
  std::shared_ptr<retention::RetentionService> retentionSvc;
};

}  // namespace tarnel::safety::testing
