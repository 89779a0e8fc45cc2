/*
 * Drives the backup service through its refusals and early failures and checks what a caller sees:
 * the error text, the progress record, the source row and the slot count. The fixture joins a test
 * database, a fake settings store and a clock that stays at noon, so windows and waiting times
 * give the same answer on each run. Source folders do not exist or the syncer fails, so runs end
 * before files are backed up.
 */
#include "pkg/infra/services/backup/backup_service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/base/testing.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/config/settings_service.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace tarnel::services {
namespace {

using namespace std::chrono_literals;
using base::testing::bg;

// The byte unit is picked before rounding, so 1048575, one byte short of 1 MB, gives 1024.0 KB.
// Durations are cut, not rounded: 59999 ms gives 59s.
TEST(BackupFormatTest, ByteSizesAndDurations) {
  struct Case {
    int64_t in;
    const char* bytes;
  };
  for (auto c :
       {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1.0 KB"}, Case{1536, "1.5 KB"}, Case{1048575, "1024.0 KB"},
        Case{1048576, "1.0 MB"}, Case{268435456, "256.0 MB"}, Case{4294967296, "4.0 GB"}}) {
    EXPECT_EQ(formatByteSize(c.in), c.bytes) << c.in;
  }
  for (auto c : {Case{0, "0s"}, Case{-5, "0s"}, Case{999, "999ms"}, Case{59999, "59s"}, Case{60000, "1m 0s"},
                 Case{3599999, "59m 59s"}, Case{3600000, "1h 0m"}}) {
    EXPECT_EQ(formatDurationMs(c.in), c.bytes) << c.in;
  }
}

class BackupServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.db);
    sources = sqlite::NewSourceRepo(db.db, clock);
    settings = NewSettingsService(config, nullptr, [] { return std::optional<std::string>(); });
    BackupServiceDeps deps;
    deps.SourceRepo = sources;
    deps.Events = bus;
    deps.Settings = settings;
    deps.DataDir = (db.dir.path() / "data").string();
    deps.DeviceID = "dev1";
    deps.Clock = clock;
    svc = NewBackupService(std::move(deps));
  }
  void TearDown() override { svc->Close(); }

  // A source whose folder does not exist ("/no/such<n>").
  source::Source add(bool enabled, std::string type, std::vector<std::string> repos) {
    source::Source s;
    // The counter gives each source its own path, /no/such1 first, so a test can add several.
    s.Path = base::Format("/no/such%d", ++made);
    s.Name = "docs";
    s.Enabled = enabled;
    s.SourceType = std::move(type);
    s.Retention = source::kRetentionKeepAll;
    // Create comes first because it fills in s.ID, which SetRepoPaths needs.
    EXPECT_TRUE(sources->Create(bg, &s).ok());
    EXPECT_TRUE(sources->SetRepoPaths(bg, s.ID, repos).ok());
    return s;
  }

  // Declared first and so destroyed last, after the repository and the service built on db.db.
  testing::TestDB db;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::Time::Date(2026, 1, 1, 12, 0, 0, 0));
  std::shared_ptr<event::EventBus> bus = event::NewBus();
  std::shared_ptr<testing::FakeConfigRepo> config = std::make_shared<testing::FakeConfigRepo>();
  std::shared_ptr<config::SettingsService> settings;
  std::shared_ptr<source::SourceRepo> sources;
  std::shared_ptr<BackupService> svc;
  int made = 0;
};

TEST_F(BackupServiceTest, PreparationRefusals) {
  auto disabled = add(false, "", {"/r"});
  auto virt = add(true, "plugin", {});
  config->plain["backup_window"] = "01:00-02:00";  // 12:00 is outside
  struct Case {
    int64_t id;
    std::string trigger;
    std::string want;
  };
  // The window is already set and 12:00 lies outside it, yet a scheduled run of the disabled
  // source gets the disabled text, so that check has to come first.
  std::vector<Case> cases = {
      {999, "manual", "source 999 not found"},
      {disabled.ID, "api", base::Format("source %d is disabled", disabled.ID)},
      {disabled.ID, "schedule", base::Format("source %d is disabled", disabled.ID)},
      {virt.ID, "manual",
       base::Format("no repository paths configured for source %d, please select a backup repository", virt.ID)},
  };
  for (const auto& c : cases) {
    auto st = svc->BackupSource(bg, c.id, c.trigger);
    ASSERT_FALSE(st.ok()) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  auto scheduled = add(true, "", {"/r"});
  auto st = svc->BackupSource(bg, scheduled.ID, "schedule");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "backup skipped: outside backup window 01:00-02:00");
  EXPECT_FALSE(svc->IsRunning(scheduled.ID)) << "a refused preparation reserves nothing";
  // The same source can be tried again at once because the refusal stamped no finish time; with
  // the clock standing still, a stamp would give ErrTooRecent instead of the path error.
  config->plain["backup_window"] = "garbage";
  // An unparsable window never refuses; the run then fails on its missing path.
  auto after = svc->BackupSource(bg, scheduled.ID, "schedule");
  ASSERT_FALSE(after.ok());
  // rfind from position 0 is a starts-with test; the cause after the colon is left open.
  EXPECT_EQ(after.error().message().rfind(base::Format("source path %s not accessible: ", scheduled.Path), 0), 0u)
      << after.error().message();
}

TEST_F(BackupServiceTest, MissingSourcePathEndsInErrorAndCountsAsARecentRun) {
  auto src = add(false, "", {"/r"});
  auto st = svc->ForceFullBackup(bg, src.ID);  // "manual" backs up a disabled source
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("(if running in Docker, mount the directory as a volume)"), std::string::npos);
  auto p = svc->GetProgress(bg, src.ID);
  ASSERT_TRUE(p.ok() && p->has_value());
  EXPECT_EQ((*p)->Phase, "error");
  EXPECT_EQ(svc->ActiveBackupCount(), 0) << "no slot was taken";
  // The clock has not moved since the failure, so the whole 30 second gap still applies, and to
  // this entry point as well.
  auto again = svc->StartBackupWithMessage(bg, src.ID, "manual", "keep me", false);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::Is(again.error(), backup::ErrTooRecent));
  EXPECT_EQ((*sources->GetByID(bg, src.ID))->LastStatus, "") << "a run that never ran records no outcome";
}

class failingSyncer : public VirtualSourceSyncer {
 public:
  base::Result<int> SyncToDir(const base::Context&, int64_t, const std::string& dir) override {
    this->dir = dir;
    return base::Error("notion api: 401 unauthorized");
  }
  std::string dir;
};

TEST(BackupVirtualSourceTest, FailedNotionSyncEndsInErrorAndCountsAsARecentRun) {
  testing::TestDB db;
  ASSERT_TRUE(db.db);
  auto sources = sqlite::NewSourceRepo(db.db);
  auto syncer = std::make_shared<failingSyncer>();
  BackupServiceDeps deps;
  deps.SourceRepo = sources;
  deps.DataDir = (db.dir.path() / "data").string();
  deps.VirtualSyncer = syncer;
  auto svc = NewBackupService(std::move(deps));
  source::Source s;
  s.Path = "/notion/ws";
  s.Name = "wiki";
  s.Enabled = true;
  s.SourceType = "notion";
  ASSERT_TRUE(sources->Create(bg, &s).ok());
  ASSERT_TRUE(sources->SetRepoPaths(bg, s.ID, {"/r"}).ok());
  auto st = svc->BackupSource(bg, s.ID, "manual");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "virtual source sync: notion api: 401 unauthorized");
  EXPECT_EQ(syncer->dir, base::Format("%s/virtual/%d", (db.dir.path() / "data").string(), s.ID));
  // The mask drops bits outside rwx, such as a set-group-ID bit inherited from the parent folder,
  // which would break the comparison with 0700.
  EXPECT_EQ(std::filesystem::status(syncer->dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all)
      << "virtual folders are private";
  EXPECT_EQ((*svc->GetProgress(bg, s.ID))->Phase, "error");
  // This service was given no fake clock, so the check holds only while less than 30 seconds of
  // real time have passed since the failed run.
  EXPECT_TRUE(base::Is(svc->BackupSource(bg, s.ID, "manual").error(), backup::ErrTooRecent));
  svc->Close();
}

TEST_F(BackupServiceTest, CancelWithoutRunAndConcurrencyFromSettings) {
  auto st = svc->CancelBackup(bg, 77);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "no running backup for source 77");
  EXPECT_EQ(svc->MaxConcurrency(), 4);
  // 20 is above the upper limit and is cut to 8; the 4 before it is the start value when the
  // settings store holds nothing.
  svc->ResizeConcurrency(20);
  EXPECT_EQ(svc->MaxConcurrency(), 8);
}

}  // namespace
}  // namespace tarnel::services
