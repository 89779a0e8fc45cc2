// A backup service over a migrated configuration database in a temporary
// folder, for the integration tests of the services that feed it (database
// dumps, pushed files). Folder sources and repositories are made in the
// same temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/domain/retention/op_locks.h"
#include "pkg/infra/services/backup/backup_service.h"
#include "pkg/infra/services/backup/session_service.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/config/log_service.h"
#include "pkg/infra/sqlite/dbconfig_repo.h"
#include "pkg/infra/sqlite/session_repo.h"
#include "pkg/infra/sqlite/snapshot_note_repo.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace tarnel::services::testing {

// A test calls startBackups itself, since there is no SetUp; TearDown copes when it was never
// called or stopped early.
class BackupServiceFixture : public ::testing::Test {
 protected:
  // Builds the backup service; `extra` may set further collaborators.
  void startBackups(const std::function<void(BackupServiceDeps&)>& extra = nullptr) {
    // A failed ASSERT returns from this method only, so the calling test goes on unless it checks
    // for a fatal failure.
    ASSERT_TRUE(db.db);
    data = db.dir.path() / "data";
    std::filesystem::create_directories(data);
    sources = sqlite::NewSourceRepo(db.db);
    snapshots = sqlite::NewSnapshotRepo(db.db);
    // Not handed to the backup service here; a test uses the note store directly or passes it on
    // through `extra`.
    notes = sqlite::NewSnapshotNoteRepo(db.db);
    configs = sqlite::NewDBConfigRepo(db.db);
    logs = NewLogService(db.db);
    // Needs the snapshot and source stores made above. No clock is passed, so sessions run on the
    // system clock.
    sessions = NewSessionService(sqlite::NewSessionRepo(db.db), snapshots, sources);
    BackupServiceDeps deps;
    deps.SourceRepo = sources;
    // The bus is kept only in deps; a test that wants to listen sets its own in `extra`.
    deps.Events = event::NewBus();
    deps.LogService = logs;
    deps.SessionService = sessions;
    deps.DataDir = data.string();
    deps.DeviceID = "dev1";
    deps.SnapshotRepo = snapshots;
    deps.RepoOpLocks = retention::NewRepoOpLocks();
    deps.DBRepo = configs;
    // Runs after the defaults, so it can replace them, and before deps is moved into the service.
    // The fixture's stores are already set and can be used in it.
    if (extra) extra(deps);
    backups = NewBackupService(std::move(deps));
    backups->Start();
  }
  void TearDown() override {
    // The backup service closes before the log service it was given, so that it can still log
    // while it shuts down.
    if (backups) backups->Close();
    if (logs) logs->Close();
  }

  static void writeFile(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the method returns. Binary mode keeps line ends as given.
    std::ofstream(p, std::ios::binary) << text;
  }

  std::vector<snapshot::Snapshot> snapshotsOf(int64_t source_id) {
    auto page = snapshots->List(base::Context::Background(), source_id, {});
    // A failed listing looks the same as a source without snapshots.
    if (!page.ok()) return {};
    return page->Items;
  }

  // Declared first and so destroyed last, after the stores and services built on it.
  TestDB db;
  std::filesystem::path data;
  std::shared_ptr<source::SourceRepo> sources;
  std::shared_ptr<snapshot::SnapshotRepo> snapshots;
  std::shared_ptr<snapshot::SnapshotNoteRepo> notes;
  std::shared_ptr<database::DBRepo> configs;
  std::shared_ptr<logService> logs;
  std::shared_ptr<session::Service> sessions;
  std::shared_ptr<BackupService> backups;
};

}  // namespace tarnel::services::testing
