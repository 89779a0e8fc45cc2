// The cross-repository guard as the core init builds it: in the container
// before the API reads it, over the stored settings taken whole (64-bit
// values included).
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/app/container.h"
#include "pkg/app/container_builder.h"
#include "pkg/base/testing/testing.h"
#include "pkg/bootstrap/startup.h"
#include "pkg/domain/config/settings.h"
#include "pkg/domain/event/event.h"
#include "pkg/infra/machinekey/machinekey.h"
#include "pkg/infra/services/safety/cross_repo_guard.h"
#include "pkg/infra/sqlite/database.h"

namespace tarnel::bootstrap {
namespace {

namespace fs = std::filesystem;

// Stores the settings first, then runs the core init and reads them back from the guard it built.
// The order matters: the values must be in the store before initCoreServices makes the guard.
TEST(CrossRepoWiring, CoreInitBuildsTheGuardOverTheStoredSettings) {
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
  ASSERT_TRUE(c->ConfigRepo
                  ->Set(bg, config::kKeyCrossRepoBackup,
                        R"({"enabled":false,"hourly_keep":5000000000,"daily_keep":7,"auto_recover_max":3,)"
                        R"("auto_recover_pct":20})")
                  .ok());

  ASSERT_TRUE(initCoreServices(bg, *c, dir.path().string()).ok());
  // The cast gives null when the field is empty or holds another type, so this one check covers
  // both and protects the calls below.
  auto guard = std::dynamic_pointer_cast<safety::CrossRepoGuard>(c->CrossRepoGuard);
  ASSERT_TRUE(guard) << "the container holds the cross-repository guard";
  const auto cfg = guard->GetConfig();
  EXPECT_FALSE(cfg.Enabled);
  // 5000000000 does not fit in 32 bits: cut down on the way it would arrive as 705032704
  // (5000000000 - 4294967296). The small values beside it would survive such a cut and show
  // nothing.
  EXPECT_EQ(cfg.HourlyKeep, 5000000000);
  EXPECT_EQ(cfg.DailyKeep, 7);
  EXPECT_EQ(cfg.AutoRecoverMax, 3);
  EXPECT_EQ(cfg.AutoRecoverPct, 20);
  (void)sqlite::Close(*db);
}

}  // namespace
}  // namespace tarnel::bootstrap
