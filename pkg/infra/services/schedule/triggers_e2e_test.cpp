// The triggers with the real backup service: file changes seen through
// inotify, the schedule service's passes, the power monitor's resume notice
// and source deletion, wired as the server's start-up wires them, over the
// configuration database and local repositories written by the engine.
// Timers and the boot clock are fake clocks; the tests wait for conditions.
#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>
#include <set>

#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/infra/services/backup/testing/backup_e2e_fixture.h"
#include "pkg/infra/services/common/testing/trigger_test_util.h"
#include "pkg/infra/services/config/settings_service.h"
#include "pkg/infra/services/schedule/power_service.h"
#include "pkg/infra/services/schedule/schedule_service.h"
#include "pkg/infra/services/schedule/volume_service.h"
#include "pkg/infra/services/schedule/watch_service.h"
#include "pkg/infra/services/source/source_service.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/pending_sync_repo.h"
#include "pkg/infra/sqlite/repository_repo.h"

namespace tarnel::services {
namespace {

namespace fs = std::filesystem;
using base::testing::CaptureLog;
using base::testing::WaitUntil;
using std::chrono::hours;
using std::chrono::seconds;
using testing::WriteFile;

// The clocks of a machine that can sleep: the wall time jumps over a
// suspension while the time the timers run on stands still (the monotonic
// clock does not count suspended time), so after a resume only the resume
// notice can run a pass at once.
class SuspendableClock : public base::Clock {
 public:
  explicit SuspendableClock(base::Time start) : wall(start), timers(start) {}
  base::Time Now() const override { return wall.Now(); }
  bool Sleep(const base::Context& ctx, base::Duration d) override { return timers.Sleep(ctx, d); }
  base::FakeClock wall;
  base::FakeClock timers;
};

// Fills a virtual source's staging folder as the export service would.
class PageSyncer : public VirtualSourceSyncer {
 public:
  base::Result<int> SyncToDir(const base::Context&, int64_t, const std::string& dir) override {
    WriteFile(fs::path(dir) / "pages" / "home.md", "# home");
    return 1;
  }
};

// Monday 5 January 2026, 11:00:30 in Berlin.
const base::Time kStart = base::Time::Date(2026, 1, 5, 10, 0, 30, 0);

class TriggersE2E : public testing::BackupE2EFixture {
 protected:
  void SetUp() override {
    tzset();
    clock->Set(kStart);
    BackupE2EFixture::SetUp();
    configRepo = sqlite::NewConfigRepo(db.db, [] { return base::SecretBytes(base::Bytes(32, 7)); });
    repositories = sqlite::NewRepositoryRepo(db.db);
    settings = NewSettingsService(configRepo, nullptr);
    SourceServiceDeps d;
    d.repo = sources;
    d.configRepo = configRepo;
    d.repositoryRepo = repositories;
    d.pendingSyncRepo = sqlite::NewPendingSyncRepo(db.db);
    d.manifestCleaner = cleaner;
    d.dataDir = data.string();
    d.deviceID = "dev1";
    d.clock = clock;
    d.hostname = [] { return std::string("host-a"); };
    sourceSvc = NewSourceService(std::move(d));
  }
  void TearDown() override {
    if (sched) sched->Stop();
    if (volumeSvc) volumeSvc->Stop();
    if (power) {
      stopPower();
      EXPECT_TRUE(power->WaitDone(seconds(10)));
    }
    if (sourceSvc) sourceSvc->WaitCleanups();
    BackupE2EFixture::TearDown();
    tzset();
  }
  void configure(BackupServiceDeps& d) override { d.VirtualSyncer = std::make_shared<PageSyncer>(); }

  // The schedule service owning the watch service, with the backup and
  // settings services, started as the server's start-up does.
  void startTriggers() {
    sched = NewScheduleService(sources, bus, schedClock);
    watch = NewWatchService(sources, bus, svc, watchClock);
    sched->SetWatchService(watch);
    sched->SetBackupService(svc);
    sched->SetSettingsService(settings);
    ASSERT_TRUE(sched->Start(bg).ok());
  }
  void startPowerMonitor() {
    auto [c, cancel] = base::WithCancel(bg);
    stopPower = cancel;
    power = NewPowerMonitor(bus, seconds(15), seconds(90), bootClock);
    power->Start(c);
  }
  source::Source update(source::Source s) {
    EXPECT_TRUE(sources->Update(bg, &s).ok());
    return reread(s.ID);
  }
  std::optional<session::BackupSession> completedSession(int64_t id) {
    auto s = sessionOf(id);
    if (!s || s->Status != "completed") return std::nullopt;
    return s;
  }
  // The relative paths of the files in the source's newest snapshot.
  std::set<std::string> snapshotFiles(const fs::path& repo, int64_t id) {
    auto m = ombrel::simple::LoadLatestManifest(ombrel::simple::MetaDir(repo.string()), "dev1/" + std::to_string(id));
    EXPECT_TRUE(m.ok()) << m.error().message();
    std::set<std::string> names;
    if (m.ok()) {
      for (const auto& f : (*m)->AllFiles()) names.insert(f.Name);
    }
    return names;
  }

  base::testing::ScopedEnv tz{"TZ", "Europe/Berlin"};
  std::shared_ptr<SuspendableClock> schedClock = std::make_shared<SuspendableClock>(kStart);
  std::shared_ptr<base::FakeClock> watchClock = std::make_shared<base::FakeClock>(kStart);
  std::shared_ptr<base::FakeClock> bootClock = std::make_shared<base::FakeClock>();
  std::shared_ptr<config::ConfigRepo> configRepo;
  std::shared_ptr<repository::RepositoryRepo> repositories;
  std::shared_ptr<config::SettingsService> settings;
  std::shared_ptr<testing::RecordingCleaner> cleaner = std::make_shared<testing::RecordingCleaner>();
  std::shared_ptr<SourceService> sourceSvc;
  std::shared_ptr<ScheduleService> sched;
  std::shared_ptr<WatchService> watch;
  std::shared_ptr<PowerMonitor> power;
  testing::FakeVolumes volumes;
  std::shared_ptr<VolumeService> volumeSvc;
  base::CancelFunc stopPower;
};

TEST_F(TriggersE2E, WatchBurstGivesOneBackup) {
  auto repo = db.dir.path() / "repo";
  auto s = makeSource("docs", {repo.string()});
  s.WatchMode = "auto";
  s.ScheduleConfig = R"({"debounce_ms":2000})";
  s = update(s);
  auto changes = *bus->Subscribe(event::kWatchChanged);
  startTriggers();
  ASSERT_TRUE(watch->GetStatus().Running) << "the watches are registered when Start returns";

  // The burst: new files, a rewrite and, last, a new folder, which marks
  // its end: notifications of one folder arrive in order, so once the
  // folder's change is published every change before it was handled.
  fs::path root = s.Path;
  for (int i = 1; i <= 4; ++i) WriteFile(root / ("new" + std::to_string(i) + ".txt"), "n" + std::to_string(i));
  WriteFile(root / "a.txt", "alpha rewritten");
  fs::create_directory(root / "zz-end");
  const std::string marker = (root / "zz-end").string();
  ASSERT_TRUE(WaitUntil([&] {
    while (auto p = changes->TryReceive()) {
      if (std::any_cast<event::WatchChangeEvent>(*p).LastEventPath == marker) return true;
    }
    return false;
  }));
  auto pending = watch->GetStatus().Pending;
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_GT(pending[0].PendingCount, 6) << "each file made several notifications";

  // Every change restarted the one quiet period: a single timer is armed,
  // and nothing ran while it waits.
  ASSERT_TRUE(WaitUntil([&] { return watchClock->Sleepers() == 1; }));
  watchClock->Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(watchClock->Sleepers(), 1u);
  EXPECT_TRUE(sessionsOf(s.ID).empty());
  watchClock->Advance(std::chrono::milliseconds(1));

  ASSERT_TRUE(WaitUntil([&] { return completedSession(s.ID).has_value(); }));
  auto all = sessionsOf(s.ID);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Trigger, "watch");
  EXPECT_EQ(all[0].TotalFiles, 6);
  EXPECT_EQ(snapshotFiles(repo, s.ID),
            (std::set<std::string>{"a.txt", "new1.txt", "new2.txt", "new3.txt", "new4.txt", "sub/b.txt"}));
  EXPECT_EQ(reread(s.ID).LastStatus, "success");
  // Nothing is left waiting: no timer, no pending change, so no second run.
  EXPECT_EQ(watchClock->Sleepers(), 0u);
  EXPECT_TRUE(watch->GetStatus().Pending.empty());
}

TEST_F(TriggersE2E, HourlyNeverBackedUpRunsFirstPass) {
  CaptureLog log;
  auto repo = db.dir.path() / "repo";
  auto s = makeSource("hourly", {repo.string()});
  s.Schedule = source::kScheduleHourly;
  s = update(s);
  ASSERT_EQ(s.LastBackupAt, 0);
  startTriggers();

  // The pass at start finds the source due and runs it; no timer has to
  // fire for it.
  ASSERT_TRUE(WaitUntil([&] { return completedSession(s.ID).has_value(); }));
  EXPECT_EQ(log.Count("reason=first_backup_slot_passed"), 1u);
  auto all = sessionsOf(s.ID);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Trigger, "schedule");
  EXPECT_EQ(all[0].TotalFiles, 2);
  EXPECT_EQ(snapshotFiles(repo, s.ID), (std::set<std::string>{"a.txt", "sub/b.txt"}));
  auto stored = reread(s.ID);
  EXPECT_EQ(stored.LastStatus, "success");
  EXPECT_EQ(stored.LastBackupAt, kStart.UnixMicro());

  // The next pass of the hour, past the cooldown, finds the backup of this
  // cycle and starts none.
  schedClock->wall.Advance(std::chrono::minutes(3));
  sched->checkSchedules(bg);
  EXPECT_EQ(log.Count("backup_in_cycle:last=11:00:30_cycle=11:00:00"), 1u);
  EXPECT_EQ(sessionsOf(s.ID).size(), 1u);
}

TEST_F(TriggersE2E, PowerResumedRunsCatchUp) {
  CaptureLog log;
  auto repo = db.dir.path() / "repo";
  auto s = makeSource("daily", {repo.string()});
  s.Schedule = source::kScheduleDaily;
  s = update(s);
  // Backed up this morning, after the 02:00 target: not due today.
  ASSERT_TRUE(sources->UpdateRecoveryStats(bg, s.ID, base::Time::Date(2026, 1, 5, 4, 0, 0, 0).UnixMicro(), 0, 0).ok());
  startPowerMonitor();
  startTriggers();
  ASSERT_TRUE(WaitUntil([&] { return log.Count("reason=daily_same_day") == 1; }));
  ASSERT_TRUE(bootClock->WaitForSleepers(1));
  EXPECT_TRUE(sessionsOf(s.ID).empty());

  // The machine sleeps for a day: the wall clocks jump, the boot clock
  // counts the whole gap, the schedule's minute timer has not moved.
  schedClock->wall.Advance(hours(24));
  clock->Advance(hours(24));
  bootClock->Advance(hours(24));

  ASSERT_TRUE(WaitUntil([&] { return completedSession(s.ID).has_value(); }));
  EXPECT_EQ(log.Count("power-resume detected"), 1u);
  EXPECT_EQ(log.Count("power resumed, running catch-up schedule check"), 1u);
  EXPECT_EQ(log.Count("reason=daily_new_day_past_target"), 1u);
  auto all = sessionsOf(s.ID);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Trigger, "schedule");
  EXPECT_EQ(all[0].TotalFiles, 2);
  EXPECT_EQ(reread(s.ID).LastStatus, "success");
}

TEST_F(TriggersE2E, StickArrivalBacksUpTheSourcesItServes) {
  const fs::path stick = db.dir.path() / "media" / "stick";
  const fs::path onStick = stick / "repo";
  fs::create_directories(stick);
  repository::Repository r;
  r.Path = onStick.string();
  r.Type = "local";
  ASSERT_TRUE(repositories->Create(bg, &r).ok());
  // One source keeps its repository on the stick, one is bound to the
  // stick's serial and backs up elsewhere, one has nothing to do with it.
  auto keeps = makeSource("photos", {onStick.string()});
  auto bound = makeSource("bound", {(db.dir.path() / "repo-bound").string()});
  ASSERT_TRUE(sources->SetVolumeBinding(bg, bound.ID, true, "ABCD-1234", "").ok());
  auto other = makeSource("other", {(db.dir.path() / "repo-other").string()});
  volumeSvc = NewVolumeService(sources, repositories, svc, &volumes, clock);
  ASSERT_TRUE(volumeSvc->Start(bg).ok());

  volumes.Plug(stick.string(), "ABCD-1234", "BACKUP");
  volumeSvc->pollOnce(bg);  // the arrival's backups run within the poll
  for (const auto& s : {keeps, bound}) {
    ASSERT_TRUE(WaitUntil([&] { return completedSession(s.ID).has_value(); })) << s.Name;
    auto all = sessionsOf(s.ID);
    ASSERT_EQ(all.size(), 1u) << s.Name;
    EXPECT_EQ(all[0].Trigger, "volume") << s.Name;
    EXPECT_EQ(reread(s.ID).LastStatus, "success") << s.Name;
  }
  EXPECT_EQ(snapshotFiles(onStick, keeps.ID), (std::set<std::string>{"a.txt", "sub/b.txt"}));
  EXPECT_TRUE(sessionsOf(other.ID).empty());
  // Still plugged in at the next poll: not a second arrival.
  volumeSvc->pollOnce(bg);
  EXPECT_EQ(sessionsOf(keeps.ID).size(), 1u);
  EXPECT_EQ(sessionsOf(bound.ID).size(), 1u);
}

TEST_F(TriggersE2E, DeleteVirtualSourceRemovesItsFolders) {
  auto repo = db.dir.path() / "repo";
  source::CreateSourceRequest req;
  req.Path = "notion://workspace";
  req.Name = "wiki";
  req.Enabled = true;
  req.SourceType = "notion";
  req.RepoPaths = {repo.string()};
  repository::Repository registered;  // a source names registered repositories only
  registered.Path = repo.string();
  registered.Type = "local";
  ASSERT_TRUE(repositories->Create(bg, &registered).ok());
  auto created = sourceSvc->Create(bg, req);
  ASSERT_TRUE(created.ok()) << created.error().message();
  const int64_t id = created->ID;
  const std::string cloudID = "dev1/" + std::to_string(id);
  ASSERT_EQ(created->CloudID, cloudID);
  ASSERT_TRUE(svc->BackupSource(bg, id, "manual").ok());
  EXPECT_EQ(snapshotFiles(repo, id), std::set<std::string>{"pages/home.md"});
  const fs::path staging = data / "virtual" / std::to_string(id);
  ASSERT_TRUE(fs::exists(staging / "pages" / "home.md"));
  // The local copies of uploaded manifests, beside another source's.
  WriteFile(data / "cloud-manifests" / cloudID / "m1.json.zst", "m");
  WriteFile(data / "cloud-manifests" / "dev1" / "999" / "m1.json.zst", "m");
  for (const char* name : {"token", "auto_sync", "interval", "sync_state", "name"}) {
    ASSERT_TRUE(configRepo->Set(bg, base::Format("notion:%d:%s", id, name), "v").ok());
  }
  cleaner->removed[repo.string()] = 1;

  auto res = sourceSvc->Delete(bg, id, true, {repo.string()});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->RepoPaths, std::vector<std::string>{repo.string()});
  sourceSvc->WaitCleanups();

  EXPECT_FALSE(sources->GetByID(bg, id).ok());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::exists(data / "virtual"));
  EXPECT_FALSE(fs::exists(data / "cloud-manifests" / cloudID));
  EXPECT_TRUE(fs::exists(data / "cloud-manifests" / "dev1" / "999" / "m1.json.zst"));
  for (const char* name : {"token", "auto_sync", "interval", "sync_state", "name"}) {
    EXPECT_EQ(*configRepo->Get(bg, base::Format("notion:%d:%s", id, name)), "") << name;
  }
  auto calls = cleaner->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].repo, repo.string());
  EXPECT_EQ(calls[0].cloudID, cloudID);
  auto statuses = sourceSvc->GetCleanupStatuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].Status, "completed");
  EXPECT_EQ(statuses[0].Removed, 1);
  // The repository itself is the cleaner's to change.
  EXPECT_TRUE(ombrel::simple::IsQZRepo(repo.string()));
}

TEST_F(TriggersE2E, EscapingCloudIDRemovesNothing) {
  CaptureLog log;
  // Cloud ids of imported records are written elsewhere. Each names a folder
  // outside cloud-manifests that holds a file: through "..", as an absolute
  // path, and through a link inside cloud-manifests.
  const fs::path victim = db.dir.path() / "victim";
  WriteFile(victim / "7" / "keep.txt", "keep");
  WriteFile(data / "x" / "keep.txt", "keep");
  fs::create_directories(data / "cloud-manifests");
  fs::create_directory_symlink(victim, data / "cloud-manifests" / "linked");
  struct Case {
    std::string cloudID;
    fs::path outside;
    bool backupRefused;  // the engine refuses ids that leave its folders
  } cases[] = {
      {"../x", data / "x", true}, {(victim / "7").string(), victim / "7", true}, {"linked/7", victim / "7", false}};
  int n = 0;
  for (const auto& c : cases) {
    auto repo = db.dir.path() / ("repo" + std::to_string(n));
    auto s = makeSource("imported" + std::to_string(n++), {repo.string()});
    ASSERT_TRUE(sources->UpdateCloudID(bg, s.ID, c.cloudID).ok());
    auto backup = svc->BackupSource(bg, s.ID, "manual");
    if (c.backupRefused) {
      ASSERT_FALSE(backup.ok()) << c.cloudID;
      EXPECT_NE(backup.error().message().find("invalid cloudID: path escapes manifest root"), std::string::npos)
          << backup.error().message();
    } else {
      ASSERT_TRUE(backup.ok()) << c.cloudID << ": " << backup.error().message();
    }
    EXPECT_EQ(testing::CountFiles(c.outside), 1) << c.cloudID;

    const size_t refused = log.Count("cloud-manifests cleanup failed");
    auto res = sourceSvc->Delete(bg, s.ID, true, {repo.string()});
    ASSERT_TRUE(res.ok()) << c.cloudID << ": " << res.error().message();
    sourceSvc->WaitCleanups();
    EXPECT_FALSE(sources->GetByID(bg, s.ID).ok()) << c.cloudID;
    EXPECT_EQ(log.Count("cloud-manifests cleanup failed"), refused + 1) << c.cloudID;
    EXPECT_EQ(testing::CountFiles(c.outside), 1) << c.cloudID;
  }
  EXPECT_TRUE(fs::is_symlink(data / "cloud-manifests" / "linked"));
  EXPECT_EQ(testing::CountFiles(victim), 1);
  EXPECT_EQ(testing::CountFiles(data / "x"), 1);
}

}  // namespace
}  // namespace tarnel::services
