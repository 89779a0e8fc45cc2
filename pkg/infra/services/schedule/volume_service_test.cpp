// The volume service over a fake volume system (sticks are plugged in and
// out by editing its mount table), the real source and repository stores
// and a recording backup service; polls are called directly.
#include "pkg/infra/services/schedule/volume_service.h"

#include <gtest/gtest.h>

#include "pkg/infra/services/common/testing/trigger_test_util.h"
#include "pkg/infra/sqlite/repository_repo.h"

namespace tarnel::services {
namespace {

using base::testing::CaptureLog;
using testing::RecordingBackupService;

// Checks which volume changes start a backup, for which sources and in what order. A test adds its
// sources, calls Start to take the baseline, then edits the mount table and polls, and reads the
// outcome from the recorded backup calls or the captured log. Start also launches the service's
// own loop on the fake clock, so once a test advances the clock, either that loop or the test's
// poll may take an arrival.
class VolumeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(store.repo, nullptr);
    repos = sqlite::NewRepositoryRepo(store.db.db);
    svc = NewVolumeService(store.repo, repos, backups, &volumes, clock);
  }
  // The poller reads the fixture's volumes through a raw pointer, so it has to end before the
  // fixture's members are destroyed.
  void TearDown() override { svc->Stop(); }
  // Adds a source with volume backup on and returns its ID. An empty label means the binding is by
  // serial alone.
  int64_t bound(const std::string& serial, const std::string& label = "", bool enabled = true) {
    source::Source s;
    s.Name = "bound";
    s.Enabled = enabled;
    s.Schedule = "manual";
    s.VolumeBackupEnabled = true;
    s.VolumeSerial = serial;
    s.VolumeLabel = label;
    return store.Add(s);
  }
  void poll() { svc->pollOnce(ctx); }

  testing::SourceStore store;
  std::shared_ptr<repository::RepositoryRepo> repos;
  testing::FakeVolumes volumes;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<RecordingBackupService> backups = std::make_shared<RecordingBackupService>();
  std::shared_ptr<VolumeService> svc;
  base::Context ctx = base::Context::Background();
};

TEST_F(VolumeServiceTest, OnlyArrivalsAfterStartTrigger) {
  int64_t id = bound("ABCD-1234");
  volumes.Plug("/media/stick", "ABCD-1234");
  ASSERT_TRUE(svc->Start(ctx).ok());
  poll();
  EXPECT_EQ(backups->Count(), 0u);  // present at start: not an arrival
  volumes.Unplug("/media/stick");
  // This poll has to see the stick gone. Without it the key would still be in the previous result,
  // and plugging in again would not be an arrival.
  poll();
  volumes.Plug("/media/stick", "ABCD-1234");
  poll();
  ASSERT_EQ(backups->Count(), 1u);
  EXPECT_EQ(backups->Calls()[0].sourceID, id);
  EXPECT_EQ(backups->Calls()[0].trigger, "volume");
  // Still plugged in: no second arrival.
  poll();
  EXPECT_EQ(backups->Count(), 1u);
  auto online = svc->GetOnlineRemovableVolumes();
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0].RootPath, "/media/stick");
}

TEST_F(VolumeServiceTest, CooldownOfSixtySecondsFromTheBackupStart) {
  CaptureLog log;
  bound("ABCD-1234");
  ASSERT_TRUE(svc->Start(ctx).ok());
  // One full arrival: the first poll drops the key, the second finds it new.
  auto replug = [&] {
    volumes.Unplug("/m");
    poll();
    volumes.Plug("/m", "ABCD-1234");
    poll();
  };
  replug();
  EXPECT_EQ(backups->Count(), 1u);
  // Advancing the clock also wakes the service's own poll loop, which may
  // take an arrival before the test's poll does: wait for the outcome.
  clock->Advance(std::chrono::seconds(59));
  replug();
  EXPECT_TRUE(base::testing::WaitUntil([&] { return log.Count("volume trigger skipped: cooldown") == 1u; }));
  EXPECT_EQ(backups->Count(), 1u);
  // Now 60 s after the first backup. It passes because the refusal at 59 s did not renew the
  // stamp; had it done so, only 1 s would have gone by.
  clock->Advance(std::chrono::seconds(1));
  replug();
  EXPECT_TRUE(base::testing::WaitUntil([&] { return backups->Count() == 2u; })) << backups->Count();
}

TEST_F(VolumeServiceTest, MatchingByBindingLabelAndRepository) {
  CaptureLog log;
  int64_t any = bound("ABCD-1234");
  int64_t labelled = bound("ABCD-1234", "Backup");
  int64_t photos = bound("ABCD-1234", "Photos");
  bound("ABCD-1234", "", false);  // disabled: never
  bound("abcd-1234");             // the key compares exactly
  // A source with volume backup off but a repository on the stick.
  source::Source r;
  r.Name = "repo-on-stick";
  r.Enabled = true;
  // The doubled and trailing slashes equal the repository's /m/repos/main only after cleaning.
  int64_t onStick = store.Add(r, {"/m/repos//main/"});
  repository::Repository rec;
  rec.Path = "/m/repos/main";
  rec.Type = "local";
  ASSERT_TRUE(repos->Create(ctx, &rec).ok());
  source::Source other;
  other.Name = "repo-on-disk";
  other.Enabled = true;
  // Its repository is known but does not lie on the stick, so this source must stay out.
  store.Add(other, {"/srv/repo"});
  repository::Repository disk;
  disk.Path = "/srv/repo";
  disk.Type = "local";
  ASSERT_TRUE(repos->Create(ctx, &disk).ok());

  ASSERT_TRUE(svc->Start(ctx).ok());
  // The label agrees with "Backup" apart from case, differs from "Photos", and does not matter to
  // the source bound without one.
  volumes.Plug("/m", "ABCD-1234", "BACKUP");
  poll();
  // Backups run in ascending ID order, which here is the order in which the sources were added.
  std::vector<int64_t> want = {any, labelled, onStick};
  EXPECT_EQ(backups->Sources(), want);
  EXPECT_EQ(log.Count("volume label mismatch, source binding skipped"), 1u);
  // Ties the single mismatch to the "Photos" source and not to the "Backup" one.
  EXPECT_EQ(log.Count("source_id=" + std::to_string(photos)), 1u);
}

TEST_F(VolumeServiceTest, BackupsOfOneArrivalRunOneAfterAnother) {
  int64_t a = bound("ABCD-1234");
  int64_t b = bound("ABCD-1234");
  ASSERT_TRUE(svc->Start(ctx).ok());
  volumes.Plug("/m", "ABCD-1234");
  // While held, the first backup does not return, so the poll blocks inside it and needs a thread
  // of its own.
  backups->Hold();
  std::thread poller([&] { poll(); });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return backups->Count() == 1; }));
  EXPECT_TRUE(backups->IsRunning(a));
  EXPECT_EQ(backups->Sources(), std::vector<int64_t>{a});  // b waits for a
  backups->Release();
  // The poll returns only after its last backup, so once joined the recorded list is complete.
  poller.join();
  EXPECT_EQ(backups->Sources(), (std::vector<int64_t>{a, b}));
}

TEST_F(VolumeServiceTest, UnreadableSerialWarnsOncePerArrival) {
  CaptureLog log;
  // Bound to the very key an unreadable serial gets, so only the service's explicit check keeps
  // the backup count at zero.
  bound("0000-0000");
  ASSERT_TRUE(svc->Start(ctx).ok());
  volumes.Plug("/card", "");
  poll();
  // The card is still in, so this poll adds no warning. The two expected come from the first and
  // the last poll.
  poll();
  volumes.Unplug("/card");
  poll();
  volumes.Plug("/card", "");
  poll();
  EXPECT_EQ(log.Count("volume arrived but serial unreadable, skipping"), 2u);
  EXPECT_EQ(backups->Count(), 0u);
}

TEST_F(VolumeServiceTest, RunningSourceIsSkipped) {
  CaptureLog log;
  int64_t id = bound("ABCD-1234");
  // Marked before the arrival, so the source matches but is passed over when its turn comes.
  backups->MarkRunning(id, true);
  ASSERT_TRUE(svc->Start(ctx).ok());
  volumes.Plug("/m", "ABCD-1234");
  poll();
  EXPECT_EQ(backups->Count(), 0u);
  EXPECT_EQ(log.Count("volume trigger skipped: source running"), 1u);
}

}  // namespace
}  // namespace tarnel::services
