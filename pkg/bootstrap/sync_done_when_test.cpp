// A start over a configuration database that holds two records of one
// cloud backend and one record that nothing refers to: the core services
// are built as at start-up, the deferred start's repairs merge the
// duplicate into the lowest id (repository paths rewritten to it) and
// remove the orphan through the cloud-backend service; shutdown stops the
// sync-control service.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/app/container.h"
#include "pkg/app/container_builder.h"
#include "pkg/base/testing/testing.h"
#include "pkg/bootstrap/deferred.h"
#include "pkg/bootstrap/lifecycle.h"
#include "pkg/bootstrap/startup.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/domain/event/event.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/source/source.h"
#include "pkg/infra/machinekey/machinekey.h"

namespace tarnel::bootstrap {
namespace {

namespace fs = std::filesystem;

// Plays a start-up through by hand in one temporary folder: the container is built, records are
// seeded through its repositories, then services, repairs and shutdown run in that order. Later
// steps work on the same container, so the checks read back what the repairs wrote. The seeding
// helper varies name and bucket and fixes the rest, which lets a test make two records of one
// storage place.
repository::CloudBackend s3Backend(const std::string& name, const std::string& bucket) {
  repository::CloudBackend b;
  b.Type = "s3";
  b.Name = name;
  b.Config.Type = "s3";
  b.Config.Name = name;
  b.Config.Endpoint = "s3.example.test";
  b.Config.Bucket = bucket;
  b.Config.AccessKey = "AK";
  b.Config.SecretKey = "SK";
  b.Config.BasePath = "team";
  return b;
}

TEST(SyncControlDoneWhen, StartupMergesAndRemovesBackends) {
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

  // The first two differ in name alone and still count as one backend. The third has its own
  // bucket, so the merge leaves it for the orphan removal.
  auto kept = s3Backend("first", "team-bucket"), dup = s3Backend("second", "team-bucket"),
       orphan = s3Backend("orphan", "elsewhere");
  // Create fills in the ID through the pointer. The order matters, because the first record has to
  // get the lowest id to be the one kept.
  for (auto* b : {&kept, &dup, &orphan}) ASSERT_TRUE(c->CloudBackendRepo->Create(bg, b).ok());
  const std::string dupPath = repository::FormatCloudPath(dup.ID, "team");
  const std::string keptPath = repository::FormatCloudPath(kept.ID, "team");
  // Only the duplicate's path is in use. Were orphans removed before the merge, the kept backend
  // would have nothing referring to it either.
  repository::Repository repo;
  repo.Path = dupPath;
  repo.Type = "s3";
  ASSERT_TRUE(c->RepositoryRepo->Create(bg, &repo).ok());
  source::Source s;
  s.Path = "/home/u/docs";
  s.Name = "docs";
  s.Enabled = true;
  s.Schedule = "daily";
  s.Retention = "keep_all";
  s.WatchMode = "disabled";
  ASSERT_TRUE(c->SourceRepo->Create(bg, &s).ok());
  ASSERT_TRUE(c->SourceRepo->SetRepoPaths(bg, s.ID, {dupPath}).ok());

  ASSERT_TRUE(initCoreServices(bg, *c, dir.path().string()).ok());
  ASSERT_TRUE(c->CloudService);
  ASSERT_TRUE(c->SyncService);
  ASSERT_TRUE(c->ComplianceService);
  base::testing::CaptureLog log;
  // The checks below follow without a wait, so they rely on the repairs being finished when this
  // returns.
  startRepairs(bg, DeferredArgs{c, dir.path(), "0.1.67", 0, base::Now()});

  auto left = c->CloudBackendRepo->List(bg);
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->at(0).ID, kept.ID);
  auto moved = c->RepositoryRepo->GetByPath(bg, keptPath);
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(moved->has_value());
  auto old = c->RepositoryRepo->GetByPath(bg, dupPath);
  // A path that is not found is a successful result holding no value, hence the two separate
  // checks.
  ASSERT_TRUE(old.ok());
  EXPECT_FALSE(old->has_value());
  EXPECT_EQ(*c->SourceRepo->GetRepoPaths(bg, s.ID), std::vector<std::string>{keptPath});
  EXPECT_EQ(log.Count("removed duplicate cloud backends"), 1u);
  EXPECT_EQ(log.Count("msg=\"removed orphan cloud backend\""), 1u);

  Result r;
  r.Container = c;
  shutdownServices(r);
  EXPECT_EQ(log.Count("step=\"sync service\" status=stopped"), 1u);
}

}  // namespace
}  // namespace tarnel::bootstrap
