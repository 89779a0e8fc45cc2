// The anomaly guard's check over stored snapshot records and engine-written
// manifests, with the real snapshot, pin, configuration and retention
// services.
#include <gtest/gtest.h>

#include "ombrel-core/simple/layout.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/services/safety/anomaly_guard.h"
#include "pkg/infra/services/safety/testing/manifests.h"
#include "pkg/infra/services/safety/testing/safety_e2e_fixture.h"

namespace tarnel::safety {
namespace {

using namespace std::chrono_literals;
using testing::NamedFiles;
using testing::SaveTestManifest;

// The configuration store with the deletion lock's key refusing writes.
class lockStoreFails final : public config::ConfigRepo {
 public:
  // Everything is forwarded to the wrapped store except a plain Set of the lock's key, so records,
  // pins and reads of that key behave as usual.
  explicit lockStoreFails(std::shared_ptr<config::ConfigRepo> inner) : inner_(std::move(inner)) {}
  base::Result<std::string> Get(const base::Context& ctx, const std::string& key) override {
    return inner_->Get(ctx, key);
  }
  base::Status Set(const base::Context& ctx, const std::string& key, const std::string& value) override {
    // The error is returned before the inner store is reached, so the stored lock value stays what
    // it was.
    if (key == retention::kDeletionLockKey) return base::Errorf("config set: disk full");
    return inner_->Set(ctx, key, value);
  }
  base::Result<std::optional<base::SecretBytes>> GetEncrypted(const base::Context& ctx,
                                                              const std::string& key) override {
    return inner_->GetEncrypted(ctx, key);
  }
  base::Status SetEncrypted(const base::Context& ctx, const std::string& key, base::ByteView value) override {
    return inner_->SetEncrypted(ctx, key, value);
  }
  base::Status Delete(const base::Context& ctx, const std::string& key) override { return inner_->Delete(ctx, key); }
  base::Status DeleteUnencrypted(const base::Context& ctx, const std::string& key) override {
    return inner_->DeleteUnencrypted(ctx, key);
  }
  base::Result<bool> HasKey(const base::Context& ctx, const std::string& key) override {
    return inner_->HasKey(ctx, key);
  }

 private:
  std::shared_ptr<config::ConfigRepo> inner_;
};

// Microseconds, 100 s apart; divided by 1000000, kCur gives the 1700000100 seen in record ids.
constexpr int64_t kPrev = 1'700'000'000'000'000, kCur = 1'700'000'100'000'000;

class AnomalyGuardCheck : public testing::SafetyE2EFixture {
 protected:
  // The limits stay at their defaults of 200 files, 0.6 and 0.4, which the numbers in these tests
  // are built around. The guard is not started: tests call checkSnapshot directly, so no event or
  // 5 s delay is involved.
  std::shared_ptr<anomalyGuard> newGuard(std::shared_ptr<retention::Service> ret = nullptr) {
    AnomalyGuardDeps d;
    d.SourceRepo = sources;
    d.SnapshotSvc = snapSvc;
    d.RetentionSvc = ret ? ret : retentionSvc;
    d.ConfigRepo = configs;
    d.Events = bus;
    d.DeviceID = "dev1";
    d.Clock = clock;
    return NewAnomalyGuard(std::move(d));
  }
  source::Source newSource(const std::string& name, int repos = 1) {
    std::vector<std::string> paths;
    for (int i = 0; i < repos; ++i) paths.push_back(repo(name + std::to_string(i)));
    source::Source s;
    s.Path = "/src/" + name;
    s.Name = name;
    s.Enabled = true;
    s.DeviceID = "dev1";
    EXPECT_TRUE(sources->Create(bg, &s).ok());
    EXPECT_TRUE(sources->SetRepoPaths(bg, s.ID, paths).ok());
    // The paths are stored through a separate call, so the local copy is filled in by hand; record
    // and manifest read them from it.
    s.RepoPaths = paths;
    return s;
  }
  // Writes the snapshot row and one target row for each repository of the source. The function
  // returns void because ASSERT_TRUE needs that, and a failed assertion leaves only this helper,
  // not the calling test.
  void record(const source::Source& s, int64_t t, int64_t files, int64_t added, int64_t changed = 0,
              int64_t deleted = 0) {
    snapshot::Snapshot row;
    row.SourceID = s.ID;
    row.Timestamp = t;
    row.FileCount = files;
    row.NewFiles = added;
    row.ChangedFiles = changed;
    row.DeletedCount = deleted;
    row.Status = "complete";
    ASSERT_TRUE(snapshots->Create(bg, &row).ok());
    for (const auto& r : s.RepoPaths) {
      snapshot::SnapshotTarget t2;
      t2.SourceID = s.ID;
      t2.RepoPath = r;
      t2.SnapshotTime = t;
      t2.Status = "complete";
      ASSERT_TRUE(snapshots->CreateTarget(bg, t2).ok());
    }
  }
  void manifest(const source::Source& s, int64_t t, const std::vector<testing::TestFile>& files) {
    // Only the first repository gets a manifest, which is enough for the extension check. The id,
    // such as "dev1/7" for source 7, has to equal the cloud id the guard derives from its
    // DeviceID, or the manifest is not found.
    SaveTestManifest(ombrel::simple::MetaDir(s.RepoPaths[0]), s.ID, "dev1/" + std::to_string(s.ID), t, files);
  }
  // A source whose second snapshot renamed every file: both rules fire.
  source::Source attacked(const std::string& name, int repos = 1) {
    auto s = newSource(name, repos);
    record(s, kPrev, 300, 300);
    // 300 new plus 300 deleted over 300 files gives a modified ratio of 2.0, well over 0.6.
    record(s, kCur, 300, 300, 0, 300);
    manifest(s, kPrev, NamedFiles(300, "f", ".txt"));
    // The extension starts at the last dot, so these files count as ".locked", which the previous
    // manifest never had: a share of 300/300.
    manifest(s, kCur, NamedFiles(300, "f", ".txt.locked"));
    return s;
  }
};

TEST_F(AnomalyGuardCheck, ThresholdTable) {
  struct Case {
    const char* name;
    int64_t files, added;
    int prevOld, curShifted;  // manifest files: kept extension / new extension
    bool withManifests;
    std::string rules;  // empty: no record
  } cases[] = {
      {"199 files are never examined", 199, 199, 0, 0, false, ""},
      {"200 files are", 200, 200, 0, 0, false, "mass_modify"},
      {"120 of 200 is exactly 0.6", 200, 120, 0, 0, false, ""},
      {"121 of 200 fires", 200, 121, 0, 0, false, "mass_modify"},
      {"same extensions, any content", 200, 0, 200, 0, true, ""},
      {"80 of 200 new extensions is 0.4", 200, 0, 120, 80, true, ""},
      {"81 of 200 fires", 200, 0, 119, 81, true, "ext_shift"},
      {"both rules", 200, 200, 0, 200, true, "mass_modify+ext_shift"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own source, since a pending record left by an earlier case would stop any
    // further check of the same one.
    auto s = newSource("t" + std::to_string(n++));
    record(s, kPrev, c.files, c.files);
    record(s, kCur, c.files, c.added);
    // Without manifests the extension share is 0, so those cases test the change ratio alone.
    if (c.withManifests) {
      manifest(s, kPrev, NamedFiles(200, "f", ".txt"));
      auto cur = NamedFiles(c.prevOld, "f", ".TXT");  // extensions compare lower-cased
      // Kept and new files add up to 200 in each manifest case, so 80 new ones give exactly 0.4
      // and 81 give 0.405.
      for (auto& f : NamedFiles(c.curShifted, "g", ".enc")) cur.push_back(f);
      manifest(s, kCur, cur);
    }
    auto g = newGuard();
    g->checkSnapshot(bg, s.ID, kCur);
    std::string got;
    // Records of earlier cases are still in the store, so the result is picked by source; no match
    // leaves got empty, which stands for no record.
    for (const auto& r : g->ListRecords(bg)) {
      if (r.SourceID == s.ID) got = r.Rules;
    }
    EXPECT_EQ(got, c.rules) << c.name;
  }
}

TEST_F(AnomalyGuardCheck, FirstBackupAndPendingSourcesAreNotExamined) {
  auto first = newSource("first");
  // All 500 files are new and would pass the limit, but the only listed snapshot has no older
  // neighbour to compare with or pin.
  record(first, kCur, 500, 500);
  auto g = newGuard();
  g->checkSnapshot(bg, first.ID, kCur);
  EXPECT_TRUE(g->ListRecords(bg).empty()) << "no older snapshot";

  auto a = attacked("a"), b = attacked("b");
  g->checkSnapshot(bg, a.ID, kCur);
  ASSERT_EQ(g->ListRecords(bg).size(), 1u);
  // This third backup has a ratio of 300/300 and would fire by itself, so a count that stays at 1
  // shows the pending record stopping the check.
  record(a, kCur + 100'000'000, 300, 300);
  g->checkSnapshot(bg, a.ID, kCur + 100'000'000);
  EXPECT_EQ(g->ListRecords(bg).size(), 1u) << "a pending record blocks its source";
  g->checkSnapshot(bg, b.ID, kCur);
  EXPECT_EQ(g->ListRecords(bg).size(), 2u) << "and no other";
}

TEST_F(AnomalyGuardCheck, TheHundredAndFirstRecordPushesTheOldestOut) {
  std::vector<AnomalyRecord> old;
  for (int i = 0; i < 100; ++i) {
    AnomalyRecord r;
    r.ID = "anm_0_" + std::to_string(i);
    // The old records belong to another source and are already answered, so they do not block the
    // check of the new one.
    r.SourceID = 99999;
    r.Status = "confirmed";
    old.push_back(r);
  }
  ASSERT_TRUE(configs->Set(bg, kAnomalyRecordsKey, EncodeAnomalyRecords(old)).ok());
  auto s = attacked("a");
  auto g = newGuard();
  g->checkSnapshot(bg, s.ID, kCur);
  auto list = g->ListRecords(bg);
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list[0].SourceID, s.ID);
  EXPECT_EQ(list[0].ID, base::Format("anm_%d_%d", s.ID, kCur / 1000000));
  EXPECT_EQ(list[1].ID, "anm_0_0");
  // The old list ran from anm_0_0 to anm_0_99. The cut drops anm_0_99 and the insert moves the
  // others down by one, which puts anm_0_98 last.
  EXPECT_EQ(list[99].ID, "anm_0_98");
}

TEST_F(AnomalyGuardCheck, ResolveTable) {
  auto a = attacked("a"), b = attacked("b");
  auto g = newGuard();
  g->checkSnapshot(bg, a.ID, kCur);
  g->checkSnapshot(bg, b.ID, kCur);
  auto list = g->ListRecords(bg);
  ASSERT_EQ(list.size(), 2u);
  ASSERT_TRUE(retentionSvc->IsRansomwareLocked());
  const std::string ida = base::Format("anm_%d_%d", a.ID, kCur / 1000000);
  const std::string idb = base::Format("anm_%d_%d", b.ID, kCur / 1000000);

  // Statuses are compared exactly, capital letters included, and are checked before the record is
  // looked up.
  EXPECT_EQ(g->ResolveRecord(bg, ida, "Confirmed").error().message(), "invalid status: Confirmed");
  EXPECT_EQ(g->ResolveRecord(bg, "anm_1_1", "confirmed").error().message(),
            "pending anomaly record not found: anm_1_1");
  ASSERT_TRUE(g->ResolveRecord(bg, ida, "confirmed").ok());
  EXPECT_TRUE(retentionSvc->IsRansomwareLocked()) << "another record is still pending";
  // Only pending records can be answered, so a second answer gets the same error as an unknown id
  // and the first one stands.
  EXPECT_EQ(g->ResolveRecord(bg, ida, "ignored").error().message(), "pending anomaly record not found: " + ida);
  ASSERT_TRUE(g->ResolveRecord(bg, idb, "confirmed").ok());
  EXPECT_FALSE(retentionSvc->IsRansomwareLocked());
  // The release is also written to the store, so a service built later from it does not come up
  // locked.
  EXPECT_EQ(configs->Get(bg, retention::kDeletionLockKey).value(), "0");
}

TEST_F(AnomalyGuardCheck, AFailingPinLeavesTheOtherRepositoriesPinned) {
  auto s = attacked("a", 2);
  // A pin already held on the same snapshot makes the guard's own pin fail in the first
  // repository, while the second is still free.
  ASSERT_TRUE(snapSvc->Pin(bg, s.ID, s.RepoPaths[0], kPrev, "mine").ok());
  base::testing::CaptureLog log;
  // The subscription must come before the check, or the event would be published with no queue to
  // receive it.
  auto q = *bus->Subscribe(event::kAnomalyDetected);
  auto g = newGuard();
  g->checkSnapshot(bg, s.ID, kCur);
  EXPECT_EQ(log.Count("anomaly guard pin failed"), 1u);
  auto pinned = pins->List(bg, s.ID, s.RepoPaths[1]);
  ASSERT_TRUE(pinned.ok());
  ASSERT_EQ(pinned->size(), 1u);
  // The note shows both rules in the order they were tested.
  EXPECT_EQ((*pinned)[0].Note, "anomaly-guard: mass_modify+ext_shift");
  EXPECT_EQ(pins->List(bg, s.ID, s.RepoPaths[0])->at(0).Note, "mine") << "the user's pin is kept";
  EXPECT_EQ(g->ListRecords(bg).size(), 1u);
  EXPECT_TRUE(q->TryReceive());
}

TEST_F(AnomalyGuardCheck, ALockThatIsNotStoredStillEngagesAndIsReported) {
  retention::ServiceDeps d;
  d.sourceRepo = sources;
  d.snapshotRepo = snapshots;
  d.snapshotTargetRepo = targets;
  d.pinRepo = pins;
  // Only the retention service gets the failing store; the guard keeps the real one, so its record
  // can still be saved.
  d.configRepo = std::make_shared<lockStoreFails>(configs);
  d.repoOpLocks = locks;
  d.clock = clock;
  d.dataDir = data.string();
  auto ret = std::make_shared<retention::RetentionService>(bg, std::move(d));
  auto s = attacked("a");
  base::testing::CaptureLog log;
  auto q = *bus->Subscribe(event::kAnomalyDetected);
  auto g = newGuard(ret);
  g->checkSnapshot(bg, s.ID, kCur);
  EXPECT_EQ(log.Count("anomaly guard lock engage failed"), 1u);
  // With nothing stored, this can only come from the state the service holds in memory.
  EXPECT_TRUE(ret->IsRansomwareLocked());
  EXPECT_EQ(g->ListRecords(bg).size(), 1u) << "the record follows";
  EXPECT_TRUE(q->TryReceive()) << "and the event";
}

TEST_F(AnomalyGuardCheck, ThePendingLockSurvivesARestartOfTheServices) {
  auto s = attacked("a");
  // This guard is gone at the end of the statement, so what is checked below comes from the stores
  // and not from its memory.
  newGuard()->checkSnapshot(bg, s.ID, kCur);
  // A second retention service over the same stores must find the lock set by the first one.
  auto restartedRetention = newRetention();
  EXPECT_TRUE(restartedRetention->IsRansomwareLocked());
  auto g = newGuard(restartedRetention);
  auto list = g->ListRecords(bg);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Status, "pending");
  // The new guard can answer a record written by the old one, because the list is loaded from the
  // store on each call.
  ASSERT_TRUE(g->ResolveRecord(bg, list[0].ID, "confirmed").ok());
  EXPECT_FALSE(restartedRetention->IsRansomwareLocked());
}

TEST(AnomalyGuardExtension, Table) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"a.TXT", ".txt"}, {"noext", ""},          {"dir.d/file", ""}, {"dir.d\\file", ""},
               {"end.", "."},     {".bashrc", ".bashrc"}, {"x.tar.GZ", ".gz"}};
  // The dot may be the first character, so ".bashrc" is its own extension, and of several dots
  // only the last counts, so "x.tar.GZ" gives ".gz".
  for (const auto& c : cases) EXPECT_EQ(fileExtension(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace tarnel::safety
