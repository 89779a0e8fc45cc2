// The oversight service as the core init builds it over the container's
// stores and retention service, the health monitor the deferred start
// starts, and the one stop that ends both.
#include <gtest/gtest.h>

#include <filesystem>

#include "ombrel-core/simple/repo.h"
#include "pkg/app/container.h"
#include "pkg/app/container_builder.h"
#include "pkg/base/testing/testing.h"
#include "pkg/bootstrap/lifecycle.h"
#include "pkg/bootstrap/startup.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/domain/event/event.h"
#include "pkg/domain/oversight/service.h"
#include "pkg/domain/source/source.h"
#include "pkg/infra/machinekey/machinekey.h"
#include "pkg/infra/services/oversight/oversight_service.h"
#include "pkg/infra/sqlite/database.h"

namespace tarnel::bootstrap {
namespace {

namespace fs = std::filesystem;

TEST(OversightWiring, BuiltVerifiesStartsItsMonitorAndStopsWithIt) {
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
  ASSERT_TRUE(initCoreServices(bg, *c, dir.path().string()).ok());
  ASSERT_TRUE(std::dynamic_pointer_cast<services::oversightService>(c->OversightService));

  const std::string repo = (dir.path() / "repo").string();
  ASSERT_TRUE(ombrel::simple::InitRepo(repo, "0123456789abcdef0123456789abcdef").ok());
  source::Source s;
  s.Path = "/home/u/docs";
  s.Name = "docs";
  s.Enabled = true;
  ASSERT_TRUE(c->SourceRepo->Create(bg, &s).ok());
  ASSERT_TRUE(c->SourceRepo->SetRepoPaths(bg, s.ID, {repo}).ok());
  // The container's retention service verifies in the background.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return c->OversightService->GetGCHealth(bg, repo)->VerifiedAt != 0; }));

  DeferredArgs args;
  args.container = c;
  startHealthMonitor(bg, args);
  ASSERT_TRUE(c->HealthMonitor.Get());
  EXPECT_TRUE(stopHealthMonitor(*c));
  EXPECT_TRUE(stopHealthMonitor(*c));  // again: both already stopped
  // The lifecycle names the parts.
  int found = 0;
  for (const auto& sub : Lifecycle()) {
    const std::string name = sub.Name;
    if (name == "oversight service") found += sub.Init == wireOversightService;
    if (name == "oversight wiring") found += sub.Init == wireOversightDeps;
    if (name == "health monitor") found += sub.Start.Run == startHealthMonitor && sub.Stop.Run == stopHealthMonitor;
  }
  EXPECT_EQ(found, 3);
  (void)sqlite::Close(*db);
}

}  // namespace
}  // namespace tarnel::bootstrap
