// The fixture of the tests that run the real backup service: a migrated
// configuration database in a temporary folder, the source store, snapshot
// store, activity log, session service, key store and event bus of the
// server around it, and local repositories the engine writes for real.
// The backup service and the source store run on one fake clock.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/testing/testing.h"
#include "pkg/domain/retention/op_locks.h"
#include "pkg/infra/services/backup/backup_service.h"
#include "pkg/infra/services/backup/session_service.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/config/log_service.h"
#include "pkg/infra/sqlite/keystore_repo.h"
#include "pkg/infra/sqlite/session_repo.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace tarnel::services::testing {

using base::testing::WriteFile;

// Regular files below dir, at any depth.
inline int64_t CountFiles(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  int64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) ++n;
  }
  return n;
}

class BackupE2EFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.db);
    data = db.dir.path() / "data";
    std::filesystem::create_directories(data);
    sources = sqlite::NewSourceRepo(db.db, clock);
    snapshots = sqlite::NewSnapshotRepo(db.db);
    logs = NewLogService(db.db);  // its batch writer runs on the real clock
    sessions = NewSessionService(sqlite::NewSessionRepo(db.db), snapshots, sources, clock);
    keys = sqlite::NewKeyStoreRepo(db.db, [] { return base::SecretBytes(base::Bytes(32, 7)); });
    bus = event::NewBus();
    BackupServiceDeps deps;
    deps.SourceRepo = sources;
    deps.Events = bus;
    deps.LogService = logs;
    deps.SessionService = sessions;
    deps.DataDir = data.string();
    deps.DeviceID = "dev1";
    deps.KeyStore = keys;
    deps.SnapshotRepo = snapshots;
    deps.RepoOpLocks = locks;
    deps.Clock = clock;
    configure(deps);
    svc = NewBackupService(std::move(deps));
    svc->Start();
  }
  void TearDown() override {
    if (svc) svc->Close();
    if (logs) logs->Close();
  }
  // Adds what a suite needs to the backup service's collaborators.
  virtual void configure(BackupServiceDeps&) {}

  // A folder source with two files and the given repositories.
  source::Source makeSource(const std::string& name, const std::vector<std::string>& repos) {
    std::filesystem::path src = db.dir.path() / ("src-" + name);
    WriteFile(src / "a.txt", "alpha " + name);
    WriteFile(src / "sub" / "b.txt", "bravo " + name);
    source::Source s;
    s.Path = src.string();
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

  // The newest session of the source.
  std::optional<session::BackupSession> sessionOf(int64_t source_id) {
    auto all = sessionsOf(source_id);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  // Every session of the source, newest first.
  std::vector<session::BackupSession> sessionsOf(int64_t source_id) {
    session::ListSessionsOptions o;
    o.SourceID = source_id;
    auto page = sessions->ListSessions(bg, o);
    if (!page.ok()) return {};
    return page->Items;
  }

  int64_t activityCount(int64_t source_id, const std::string& key) {
    config::ListLogOptions o;
    o.SourceID = source_id;
    o.Limit = 500;
    auto page = logs->List(bg, o);
    int64_t n = 0;
    if (page.ok()) {
      for (const auto& e : page->Items) n += e.MessageKey == key;
    }
    return n;
  }

  source::Source reread(int64_t id) { return **sources->GetByID(bg, id); }

  const base::Context bg = base::Context::Background();
  TestDB db;
  std::filesystem::path data;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<source::SourceRepo> sources;
  std::shared_ptr<snapshot::SnapshotRepo> snapshots;
  std::shared_ptr<logService> logs;
  std::shared_ptr<session::Service> sessions;
  std::shared_ptr<vault::KeyStore> keys;
  std::shared_ptr<event::EventBus> bus;
  std::shared_ptr<retention::RepoOpLocker> locks = retention::NewRepoOpLocks();
  std::shared_ptr<BackupService> svc;
};

}  // namespace tarnel::services::testing
