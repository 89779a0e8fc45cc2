// The retention service as the core init builds it: one object in the
// container that is also the source service's manifest cleaner and the
// snapshot service's deleter; its start-up task finishes the pending
// manifest removals and collects a repository an earlier process marked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/app/container.h"
#include "pkg/app/container_builder.h"
#include "pkg/base/testing/testing.h"
#include "pkg/bootstrap/startup.h"
#include "pkg/domain/event/event.h"
#include "pkg/domain/source/source.h"
#include "pkg/infra/machinekey/machinekey.h"
#include "pkg/infra/retention/service.h"
#include "pkg/infra/services/source/source_service.h"
#include "pkg/infra/sqlite/database.h"

namespace tarnel::bootstrap {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";

// One engine manifest of the cloud id at unix second `secs`; its path.
std::string SaveManifest(const std::string& repo, const std::string& cloudID, int64_t secs) {
  base::FakeClock at(base::Time::FromUnix(secs, 0));
  auto m = ombrel::simple::NewManifest(1, cloudID, "docs", "/home/u/docs", kDevice, at);
  ombrel::simple::FileEntry f;
  f.Name = "a.txt";
  f.ContentHash = std::string(64, 'a');
  f.Size = 3;
  m->AddFile(f);
  auto saved = ombrel::simple::SaveManifestWithKey(ombrel::simple::MetaDir(repo), *m, {}, at);
  EXPECT_TRUE(saved.ok());
  return saved.ok() ? *saved : "";
}

TEST(RetentionWiring, StartupBuildsOneServiceAndFinishesPendingWork) {
  base::testing::ScopedEnv ping("TARNEL_TELEMETRY", "0");
  base::testing::TempDir dir;
  machinekey::Init(dir.path());
  fs::create_directories(dir.path() / "db");
  auto db = initDatabase(dir.path());
  ASSERT_TRUE(db.ok());
  const auto bg = base::Context::Background();
  auto made = app::initContainer(bg, dir.path(), *db, event::NewBus());
  ASSERT_TRUE(made.ok());
  std::shared_ptr<app::Container> c = *made;

  const std::string repo = (dir.path() / "repo").string();
  ASSERT_TRUE(ombrel::simple::InitRepo(repo, kDevice).ok());
  source::Source s;
  s.Path = "/home/u/docs";
  s.Name = "docs";
  s.Enabled = true;
  s.Retention = "keep_all";
  s.CloudID = std::string(kDevice) + "/1";
  ASSERT_TRUE(c->SourceRepo->Create(bg, &s).ok());
  ASSERT_TRUE(c->SourceRepo->SetRepoPaths(bg, s.ID, {repo}).ok());
  const std::string kept = SaveManifest(repo, s.CloudID, 1'700'000'100);
  const std::string left = SaveManifest(repo, s.CloudID, 1'700'000'000);
  // An earlier process deleted the rows of 1700000000 and stopped before
  // the manifest moved; it also left the repository marked for collection,
  // with a blob that nothing references, planted a day back.
  fs::create_directories(c->DataDir + "/retention");
  std::ofstream(c->DataDir + "/retention/pending-removals.json")
      << R"([{"repo_path":")" << repo << R"(","source_id":)" << s.ID
      << R"(,"snapshot_time":1700000000000000,"attempts":0,"last_error":""}])";
  const std::string marker = ombrel::simple::MetaDir(repo) + "/pending-gc/" + std::to_string(s.ID);
  fs::create_directories(fs::path(marker).parent_path());
  std::ofstream(marker) << "1";
  const std::string orphan = repo + "/qz/ee/" + std::string(64, 'e') + ".qz";
  const std::string alive = repo + "/qz/aa/" + std::string(64, 'a') + ".qz";
  for (const auto& b : {orphan, alive}) {
    fs::create_directories(fs::path(b).parent_path());
    std::ofstream(b) << "blob";
  }
  fs::last_write_time(orphan, fs::file_time_type::clock::now() - std::chrono::hours(24));

  ASSERT_TRUE(initCoreServices(bg, *c, dir.path().string()).ok());
  auto svc = std::dynamic_pointer_cast<retention::RetentionService>(c->RetentionService);
  ASSERT_TRUE(svc);
  ASSERT_TRUE(std::dynamic_pointer_cast<source::ManifestCleaner>(c->RetentionService))
      << "the retention service is the source service's manifest cleaner";

  const std::string trashed =
      ombrel::simple::MetaDir(repo) + "/trash/" + s.CloudID + "/" + fs::path(left).filename().string();
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] { return fs::exists(trashed) && !fs::exists(orphan) && !fs::exists(marker); }, std::chrono::seconds(60)))
      << "pending removal finished and the marked repository collected";
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(alive)) << "a referenced blob stays";
  auto pending = svc->loadPendingRemovals();
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(pending->empty());

  // Deleting the source removes its data through the same object.
  auto deleted = c->SourceService->Delete(bg, s.ID, true, {repo});
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  auto concrete = std::dynamic_pointer_cast<services::SourceService>(c->SourceService);
  ASSERT_TRUE(concrete);
  concrete->WaitCleanups();
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(ombrel::simple::ManifestDirIn(ombrel::simple::MetaDir(repo), s.CloudID)));
  auto statuses = c->SourceService->GetCleanupStatuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front().Status, "completed");
  EXPECT_EQ(statuses.front().Removed, 1);
  (void)sqlite::Close(*db);
}

}  // namespace
}  // namespace tarnel::bootstrap
