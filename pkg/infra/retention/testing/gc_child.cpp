// The process that the crash tests of garbage collection start and kill:
// it opens a repository and the server's database (real SQLite, already
// migrated by the test) through the retention service and runs one
// operation, then exits.
//
//   retention_gc_child collect DATA_DIR DB_PATH REPO
//     one local collection (no interval, no post-backup cooldown); prints
//     "gc-child: done total=N alive=N orphans=N" and exits 0, or prints
//     "gc-child: failed: <error>" and exits 1
//
// At each phase boundary (the names of RetentionService::setPhaseHookForTest)
// the child prints "gc-child: phase <phase>". GC_PAUSE_AT=<phase> stops the
// collection at that boundary: the child prints "gc-child: paused <phase>"
// and waits there until it is killed. Standard output is flushed after
// every line, so a test reading it knows where the child is.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/domain/retention/op_locks.h"
#include "pkg/infra/retention/service.h"
#include "pkg/infra/retention/testing/pause_hook.h"
#include "pkg/infra/services/config/delete_audit_service.h"
#include "pkg/infra/services/config/log_service.h"
#include "pkg/infra/sqlite/cloud_backend_repo.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/keystore_repo.h"
#include "pkg/infra/sqlite/peer_repos.h"
#include "pkg/infra/sqlite/pin_repo.h"
#include "pkg/infra/sqlite/snapshot_note_repo.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace {

using namespace tarnel;

using retention::testing::SayLine;

int Usage() {
  std::fputs("usage: retention_gc_child collect DATA_DIR DB_PATH REPO\n", stderr);
  return 2;
}

// The machine key of the tests' database (see the retention fixture).
sqlite::MachineKeyFunc TestMachineKey() {
  return [] { return base::SecretBytes(base::Bytes(32, 7)); };
}

int Collect(const std::string& dataDir, const std::string& dbPath, const std::string& repo) {
  const auto bg = base::Context::Background();
  sqlite::DatabaseOptions o = sqlite::DefaultDBConfig();
  o.Path = dbPath;
  auto db = sqlite::Open(o);
  if (!db.ok()) {
    SayLine("gc-child: failed: open database: " + db.error().message());
    return 1;
  }
  auto logs = services::NewLogService(*db);
  retention::ServiceDeps d;
  d.sourceRepo = sqlite::NewSourceRepo(*db);
  d.snapshotRepo = sqlite::NewSnapshotRepo(*db);
  d.pinRepo = sqlite::NewPinRepo(*db);
  d.snapshotNoteRepo = sqlite::NewSnapshotNoteRepo(*db);
  d.cloudBackendRepo = sqlite::NewCloudBackendRepo(*db, TestMachineKey());
  d.keyStore = sqlite::NewKeyStoreRepo(*db, TestMachineKey());
  d.configRepo = sqlite::NewConfigRepo(*db, TestMachineKey());
  d.receiveRepos = sqlite::NewReceiveRepoSQLite(*db);
  d.repoOpLocks = retention::NewRepoOpLocks();
  d.logService = logs;
  d.dataDir = dataDir;
  auto svc = std::make_shared<retention::RetentionService>(bg, d);
  svc->SetAuditService(services::NewDeleteAuditService(*db));
  svc->setPhaseHookForTest(retention::testing::PauseAtHook("gc-child: "));
  retention::SafetyParams p = retention::DefaultSafetyParams();
  p.MarginBetweenGC = base::Duration(0);
  p.SkipPostBackupCheck = true;
  auto res = svc->RunGCWithParams(bg, repo, p);
  logs->Close();
  (void)sqlite::Close(*db);
  if (!res.ok()) {
    SayLine("gc-child: failed: " + res.error().message());
    return 1;
  }
  SayLine("gc-child: done total=" + std::to_string(res->TotalBlobs) + " alive=" + std::to_string(res->AliveBlobs) +
          " orphans=" + std::to_string(res->OrphanBlobs));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  if (mode == "collect" && argc == 5) return Collect(argv[2], argv[3], argv[4]);
  return Usage();
}
