// The watch service over real inotify in a temporary tree, with the quiet
// periods on a fake clock and a recording backup service. Directory
// creations make exactly one notification each, so counts are exact.
#include "pkg/infra/services/schedule/watch_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/infra/services/common/testing/trigger_test_util.h"

namespace tarnel::services {
namespace {

namespace fs = std::filesystem;
using base::testing::WaitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::RecordingBackupService;

class WatchServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(store.repo, nullptr);
    changes = *bus->Subscribe(event::kWatchChanged);
    svc = NewWatchService(store.repo, bus, backups, clock);
  }
  void TearDown() override { svc->Stop(); }

  fs::path dir(const std::string& rel) {
    fs::path p = tree.path() / rel;
    fs::create_directories(p);
    return p;
  }
  int64_t watched(const std::string& rel, const std::string& cfg = "", std::vector<std::string> excludes = {}) {
    source::Source s;
    s.Path = dir(rel).string();
    s.Name = rel;
    s.Enabled = true;
    s.Schedule = "manual";
    s.WatchMode = "auto";
    s.ScheduleConfig = cfg;
    s.ExcludePatterns = std::move(excludes);
    return store.Add(s);
  }
  // The next "watch:changed" payload; waits for the change to be handled
  // completely (the timer re-armed) before it returns.
  event::WatchChangeEvent next() {
    auto p = changes->ReceiveFor(seconds(20));
    EXPECT_TRUE(p.has_value());
    if (!p) return {};
    (void)svc->GetStatus();  // takes the service's lock: the handling has ended
    return std::any_cast<event::WatchChangeEvent>(*p);
  }

  base::testing::TempDir tree;
  testing::SourceStore store;
  std::shared_ptr<event::EventBus> bus = event::NewBus();
  event::QueuePtr changes;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<RecordingBackupService> backups = std::make_shared<RecordingBackupService>();
  std::shared_ptr<WatchService> svc;
  base::Context ctx = base::Context::Background();
};

TEST_F(WatchServiceTest, BurstGivesOneBackupAfterTheQuietPeriod) {
  int64_t id = watched("data");
  ASSERT_TRUE(svc->Start(ctx).ok());
  for (int i = 1; i <= 3; ++i) {
    fs::create_directory(tree.path() / ("data/d" + std::to_string(i)));
    auto ev = next();
    EXPECT_EQ(ev.SourceID, id);
    EXPECT_EQ(ev.SourceName, "data");
    EXPECT_EQ(ev.PendingCount, i);
    EXPECT_EQ(ev.LastEventPath, (tree.path() / ("data/d" + std::to_string(i))).string());
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(seconds(1));
  }
  auto status = svc->GetStatus();
  EXPECT_TRUE(status.Running);
  ASSERT_EQ(status.Pending.size(), 1u);
  EXPECT_EQ(status.Pending[0].PendingCount, 3);
  // 5 s after the third change (one of them has passed already).
  clock->Advance(seconds(4) - milliseconds(1));
  EXPECT_EQ(clock->Sleepers(), 1u);
  EXPECT_EQ(backups->Count(), 0u);
  clock->Advance(milliseconds(1));
  ASSERT_TRUE(WaitUntil([&] { return backups->Count() == 1; }));
  EXPECT_EQ(backups->Calls()[0].sourceID, id);
  EXPECT_EQ(backups->Calls()[0].trigger, "watch");
  EXPECT_TRUE(svc->GetStatus().Pending.empty());
}

TEST_F(WatchServiceTest, QuietPeriodFromTheSourceSettings) {
  struct Case {
    std::string cfg;
    milliseconds want;
  } cases[] = {{R"({"debounce_ms":2000})", milliseconds(2000)},
               {R"({"debounce_ms":0})", milliseconds(5000)},
               {R"({"debounce_ms":-3})", milliseconds(5000)},
               {"{broken", milliseconds(5000)},
               {"", milliseconds(5000)}};
  int n = 0;
  for (const auto& c : cases) {
    watched("s" + std::to_string(n), c.cfg);
    ++n;
  }
  ASSERT_TRUE(svc->Start(ctx).ok());
  n = 0;
  for (const auto& c : cases) {
    fs::create_directory(tree.path() / ("s" + std::to_string(n)) / "x");
    next();
    ASSERT_TRUE(clock->WaitForSleepers(1));
    size_t before = backups->Count();
    clock->Advance(c.want - milliseconds(1));
    EXPECT_EQ(backups->Count(), before) << c.cfg;
    clock->Advance(milliseconds(1));
    EXPECT_TRUE(WaitUntil([&] { return backups->Count() == before + 1; })) << c.cfg;
    ++n;
  }
}

TEST_F(WatchServiceTest, RegistrationLeavesOutSkippedAndExcludedFolders) {
  for (const char* d : {"src/node_modules/pkg", "src/.git/objects", "src/cache/deep", "src/keep/inner"}) dir(d);
  int64_t id = watched("src", "", {"cache/"});
  ASSERT_TRUE(svc->Start(ctx).ok());
  // Changes in folders that are not watched make no notification; the
  // first one that arrives is the change in a watched folder.
  for (const char* d : {"src/node_modules/pkg/a", "src/.git/objects/b", "src/cache/deep/c"}) {
    fs::create_directory(tree.path() / d);
  }
  ::chmod((tree.path() / "src/keep").c_str(), 0700);  // an attribute change alone counts for nothing
  fs::create_directory(tree.path() / "src/keep/inner/z");
  auto ev = next();
  EXPECT_EQ(ev.SourceID, id);
  EXPECT_EQ(ev.PendingCount, 1);
  EXPECT_EQ(ev.LastEventPath, (tree.path() / "src/keep/inner/z").string());

  // A folder created later is watched itself, whatever its name.
  fs::create_directory(tree.path() / "src/keep/node_modules");
  EXPECT_EQ(next().PendingCount, 2);
  fs::create_directory(tree.path() / "src/keep/node_modules/y");
  EXPECT_EQ(next().LastEventPath, (tree.path() / "src/keep/node_modules/y").string());
}

TEST_F(WatchServiceTest, ChangeBelongsToTheSourceWhoseRootHoldsIt) {
  int64_t data = watched("data");
  int64_t data2 = watched("data2");
  ASSERT_TRUE(svc->Start(ctx).ok());
  fs::create_directory(tree.path() / "data2/a");
  EXPECT_EQ(next().SourceID, data2);
  fs::create_directory(tree.path() / "data/a");
  EXPECT_EQ(next().SourceID, data);
}

TEST_F(WatchServiceTest, DisabledSourceCountsButArmsNoTimer) {
  int64_t id = watched("data");
  ASSERT_TRUE(svc->Start(ctx).ok());
  // A first change, so the loop runs with the source in its map.
  fs::create_directory(tree.path() / "data/a");
  EXPECT_EQ(next().PendingCount, 1);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  auto s = **store.repo->GetByID(ctx, id);
  s.Enabled = false;
  ASSERT_TRUE(store.repo->Update(ctx, &s).ok());
  // Disabled now: the change counts and is published, and the timer armed
  // by the first one is stopped without a new one.
  fs::create_directory(tree.path() / "data/b");
  EXPECT_EQ(next().PendingCount, 2);
  EXPECT_EQ(clock->Sleepers(), 0u);
  clock->Advance(seconds(10));
  EXPECT_EQ(backups->Count(), 0u);
  auto st = svc->GetStatus();
  ASSERT_EQ(st.Pending.size(), 1u);
  EXPECT_EQ(st.Pending[0].SourceID, id);
  // Stop keeps the counts for the status, which now reads not running.
  svc->Stop();
  st = svc->GetStatus();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Pending.size(), 1u);
}

TEST_F(WatchServiceTest, MissingRootIsReportedAndOthersAreWatched) {
  auto progress = *bus->Subscribe(event::kBackupProgress);
  int64_t gone = watched("gone");
  fs::remove(tree.path() / "gone");
  int64_t ok = watched("ok");
  ASSERT_TRUE(svc->Start(ctx).ok());
  auto p = progress->ReceiveFor(seconds(5));
  ASSERT_TRUE(p.has_value());
  auto warn = std::any_cast<backup::BackupProgress>(*p);
  EXPECT_EQ(warn.SourceID, gone);
  EXPECT_EQ(warn.Phase, "scanning");
  EXPECT_EQ(warn.Warning.rfind("watch directory failed: ", 0), 0u) << warn.Warning;
  fs::create_directory(tree.path() / "ok/a");
  EXPECT_EQ(next().SourceID, ok);
}

TEST_F(WatchServiceTest, RefreshPicksUpNewSources) {
  svc->RefreshWatches(ctx);  // before Start: nothing to refresh
  EXPECT_FALSE(svc->GetStatus().Running);
  watched("first");
  ASSERT_TRUE(svc->Start(ctx).ok());
  int64_t later = watched("later");
  svc->RefreshWatches(ctx);
  fs::create_directory(tree.path() / "later/a");
  EXPECT_EQ(next().SourceID, later);
  svc->Stop();
  svc->RefreshWatches(ctx);  // after Stop: nothing either
  EXPECT_FALSE(svc->GetStatus().Running);
}

TEST_F(WatchServiceTest, RefusedTriggerIsDropped) {
  int64_t id = watched("data", R"({"debounce_ms":100})");
  backups->Refuse(id, "backup already running");
  ASSERT_TRUE(svc->Start(ctx).ok());
  fs::create_directory(tree.path() / "data/a");
  next();
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(milliseconds(100));
  ASSERT_TRUE(WaitUntil([&] { return backups->Count() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return svc->GetStatus().Pending.empty(); }));
  EXPECT_EQ(clock->Sleepers(), 0u);
}

}  // namespace
}  // namespace tarnel::services
