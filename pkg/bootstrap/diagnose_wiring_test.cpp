// The diagnose service as the core init builds it: a source backed up
// through the container's backup service loses its manifests folder; the
// diagnosis finds the loss, the repair waits for confirmation and then
// rebuilds the manifest with a full backup, after which the finding is gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ombrel-core/simple/layout.h"
#include "pkg/api/api_server.h"
#include "pkg/app/container.h"
#include "pkg/app/container_builder.h"
#include "pkg/base/testing/testing.h"
#include "pkg/bootstrap/lifecycle.h"
#include "pkg/bootstrap/startup.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/domain/ai/ai.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/event/event.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/source.h"
#include "pkg/infra/machinekey/machinekey.h"
#include "pkg/infra/services/diagnose/diagnose_service.h"
#include "pkg/infra/sqlite/database.h"

namespace tarnel::bootstrap {
namespace {

namespace fs = std::filesystem;

// Builds the whole service container in a temporary directory and drives it through one scenario
// in which each step relies on the state left by the one before. Database, container and core
// services come up in that order, a source with one small file is backed up, and the manifests
// folder is then deleted behind the services' back. Diagnose and Repair take turns on the same
// source id. The helper returns a pointer to the first manifest hint inside the given result, or
// null, which proves the finding at first and its absence later.
const ai::Finding* diagManifestHint(const ai::DiagnoseResult& r) {
  for (const auto& h : r.Hints) {
    if (h.Category == "manifest") return &h;
  }
  return nullptr;
}

TEST(DiagnoseWiring, LostManifestFoundAndRepaired) {
  // Set ahead of the container, so that whatever reads these variables during the setup below
  // already finds 0.
  base::testing::ScopedEnv ping("TARNEL_TELEMETRY", "0");
  base::testing::ScopedEnv discovery("TARNEL_PEER_DISCOVERY", "0");
  base::testing::TempDir dir;
  machinekey::Init(dir.path());
  fs::create_directories(dir.path() / "db");
  auto db = initDatabase(dir.path());
  ASSERT_TRUE(db.ok());
  const auto bg = base::Context::Background();
  auto made = app::initContainer(bg, dir.path(), *db, event::NewBus());
  ASSERT_TRUE(made.ok());
  std::shared_ptr<app::Container> c = *made;
  ASSERT_TRUE(initCoreServices(bg, *c, dir.path().string()).ok());
  ASSERT_TRUE(std::dynamic_pointer_cast<services::diagnoseService>(c->DiagnoseService));
  // The diagnose service must be an object of its own, not the AI service reached through a second
  // pointer.
  ASSERT_NE(c->DiagnoseService, c->AIService);

  const fs::path src = dir.path() / "docs";
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(src);
  // The temporary stream ends with this statement, which flushes and closes the file before the
  // backup reads it.
  std::ofstream(src / "a.txt") << "alpha\n";
  source::Source s;
  s.Name = "docs";
  s.Path = src.string();
  s.Enabled = true;
  s.Schedule = source::kScheduleManual;
  s.Retention = source::kRetentionKeepAll;
  s.DeviceID = c->DeviceID;
  ASSERT_TRUE(c->SourceRepo->Create(bg, &s).ok());
  ASSERT_TRUE(c->SourceRepo->SetRepoPaths(bg, s.ID, {repo.string()}).ok());
  auto first = c->BackupService->BackupSource(bg, s.ID, "manual");
  ASSERT_TRUE(first.ok()) << first.message();
  // Taken after the backup has returned, so the wait further down cannot fall short of the time
  // since its end.
  const auto firstDone = std::chrono::steady_clock::now();
  const fs::path manifests = fs::path(ombrel::simple::MetaDir(repo.string())) / "manifests";
  // remove_all does not fail on a missing folder, so without this check a wrong path would leave
  // the repository intact unnoticed.
  ASSERT_TRUE(fs::exists(manifests));
  fs::remove_all(manifests);

  const ai::DiagnoseRequest req{"repo_health", s.ID, ""};
  auto found = c->DiagnoseService->Diagnose(bg, req);
  ASSERT_TRUE(found.ok()) << found.error().message();
  const ai::Finding* hint = diagManifestHint(*found);
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->Severity, "critical");
  // Must stop the test on failure, since the next lines index element 0.
  ASSERT_EQ(hint->RepairActions.size(), 1u);
  EXPECT_EQ(hint->RepairActions[0].ID, "force_full_backup_missing_manifest");
  EXPECT_EQ(hint->RepairActions[0].Params["source_id"], s.ID);

  ai::RepairRequest repair;
  repair.RepairID = "force_full_backup_missing_manifest";
  repair.SourceID = s.ID;
  auto asked = c->DiagnoseService->Repair(bg, repair);
  ASSERT_TRUE(asked.ok()) << asked.error().message();
  // The call is ok while Success is false: asking for confirmation is a normal answer, not an
  // error.
  EXPECT_FALSE(asked->Success);
  EXPECT_TRUE(asked->RequiresUserAction);
  EXPECT_FALSE(fs::exists(manifests));

  // A backup of the source is taken again 30 s after the last.
  repair.Confirmed = true;
  // The 31 s count from firstDone, one second beyond the interval, while the 40 s limit counts
  // from the start of this wait.
  ASSERT_TRUE(
      base::testing::WaitUntil([&] { return std::chrono::steady_clock::now() - firstDone > std::chrono::seconds(31); },
                               std::chrono::seconds(40), std::chrono::milliseconds(200)));
  auto done = c->DiagnoseService->Repair(bg, repair);
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_TRUE(done->Success) << done->Message;
  EXPECT_EQ(done->Message, base::Format("Force full backup triggered for source %d (dedup cache bypassed, manifest "
                                        "will be rebuilt)",
                                        s.ID));
  ASSERT_TRUE(fs::exists(manifests));
  // An empty folder would pass the check above, so at least one regular file must lie somewhere
  // below it.
  bool manifestFile = false;
  for (const auto& e : fs::recursive_directory_iterator(manifests)) manifestFile |= e.is_regular_file();
  EXPECT_TRUE(manifestFile);

  auto again = c->DiagnoseService->Diagnose(bg, req);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(diagManifestHint(*again), nullptr);

  // Once the API server exists, the diagnosis reads its TLS state (this one
  // serves plain HTTP).
  EXPECT_FALSE(again->Context.TLSStatus);
  auto srv = api::NewAPIServer(c, 0, "127.0.0.1");
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  // Has to run between the creation of the server and the next Diagnose, because the service was
  // built before any server existed.
  wireDiagnoseTLS(*c, *srv);
  auto tls = c->DiagnoseService->Diagnose(bg, ai::DiagnoseRequest{"tls", s.ID, ""});
  ASSERT_TRUE(tls.ok());
  ASSERT_TRUE(tls->Context.TLSStatus);
  EXPECT_FALSE(tls->Context.TLSStatus->Enabled);
  EXPECT_EQ(tls->Context.TLSStatus->Platform, "linux");
  EXPECT_TRUE(tls->Hints.empty());

  // The lifecycle names the part.
  int found_entries = 0;
  for (const auto& sub : Lifecycle()) {
    // The comparison adds 0 or 1, so an entry counts only if name and init function both match,
    // and a duplicate would give 2.
    if (std::string(sub.Name) == "diagnose service") found_entries += sub.Init == wireDiagnoseService;
  }
  EXPECT_EQ(found_entries, 1);
  Result r;
  r.Container = c;
  // Runs before the database is closed, so services that stop here still have an open database.
  shutdownServices(r);
  (void)sqlite::Close(*db);
}

}  // namespace
}  // namespace tarnel::bootstrap
