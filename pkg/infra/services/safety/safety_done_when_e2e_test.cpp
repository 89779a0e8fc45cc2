// The whole road of the safety services on real backups: a mass rename
// halts deletions and pins the last good snapshot, a false alarm releases
// the halt, drills find a damaged blob and refuse to pass with nothing
// sampled, and a run that died after its hand-off file is recorded by the
// next start of the real server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/services/safety/anomaly_guard.h"
#include "pkg/infra/services/safety/drill_service.h"
#include "pkg/infra/services/safety/testing/safety_e2e_fixture.h"
#include "pkg/infra/services/source/source_registry_meta.h"
#include "tests/fixtures/tarnel_server.h"

namespace tarnel::safety {
namespace {

using namespace std::chrono_literals;
using testing::SafetyE2EFixture;

// Builds the guard and the drills on the fixture's own repositories, snapshot service and event
// bus, so what a service writes can be checked through the same stores. Both run on guardClock,
// which moves when a test advances it.
class SafetyServicesDoneWhen : public SafetyE2EFixture {
 protected:
  std::shared_ptr<anomalyGuard> newGuard() {
    AnomalyGuardDeps d;
    d.SourceRepo = sources;
    d.SnapshotSvc = snapSvc;
    d.RetentionSvc = retentionSvc;
    d.ConfigRepo = configs;
    d.Events = bus;
    d.DeviceID = "dev1";
    d.Clock = guardClock;
    return NewAnomalyGuard(std::move(d));
  }
  // The default limit is 50 * 1024 * 1024 bytes, far above the small test files; a test passes a
  // tiny one to leave nothing to sample.
  std::shared_ptr<drillService> newDrills(int64_t maxBytes = 52428800) {
    DrillServiceDeps d;
    d.SourceRepo = sources;
    d.SnapshotSvc = snapSvc;
    d.ConfigRepo = configs;
    d.Events = bus;
    d.DataDir = data.string();
    d.DeviceID = "dev1";
    d.Clock = guardClock;
    d.MaxFileBytes = maxBytes;
    return NewDrillService(std::move(d));
  }

  // Backs up 300 files, replaces them all by ".locked" files and backs up
  // again with the guard running; answers the published event.
  std::optional<event::AnomalyDetectedEvent> massRename(const source::Source& s, int64_t* first) {
    *first = backup(s);
    // The first backup is already done, so the run the guard gets to see is the one after the
    // rename. The queue is opened before the guard starts, so its event cannot be missed.
    auto q = *bus->Subscribe(event::kAnomalyDetected);
    guard->Start(bg);
    encryptAll(s);
    EXPECT_GT(backup(s), *first);
    // The guard has to be asleep before the clock moves. An earlier Advance would pass unnoticed,
    // and the guard would then wait on a clock that nobody moves again.
    EXPECT_TRUE(guardClock->WaitForSleepers(1)) << "the guard's wait after the event";
    guardClock->Advance(5s);
    // This limit is real time, unlike the 5 seconds above, because the guard works on its own once
    // woken.
    auto got = q->ReceiveFor(20s);
    if (!got) return std::nullopt;
    return std::any_cast<event::AnomalyDetectedEvent>(*got);
  }

  std::shared_ptr<base::FakeClock> guardClock = std::make_shared<base::FakeClock>();
  std::shared_ptr<anomalyGuard> guard;
};

TEST_F(SafetyServicesDoneWhen, MassRenameLocksAndPins) {
  // massRename starts this guard, so it has to be set first.
  guard = newGuard();
  const auto repoA = repo("a"), repoB = repo("b");
  auto s = makeFilesSource("docs", 300, {repoA, repoB});
  int64_t first = 0;
  auto ev = massRename(s, &first);
  ASSERT_TRUE(ev) << "anomaly:detected was not published";
  EXPECT_EQ(ev->SourceID, s.ID);
  // Both rules fired in one run and are joined by "+"; the record and the note on the pin repeat
  // the same text.
  EXPECT_EQ(ev->Rules, "mass_modify+ext_shift");
  EXPECT_EQ(ev->PinnedSnapshotAt, first);
  // All 300 files changed to the new ending, hence a ratio of exactly 1.
  EXPECT_DOUBLE_EQ(ev->ExtShiftRatio, 1.0);

  auto records = guard->ListRecords(bg);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Status, "pending");
  EXPECT_EQ(records[0].Rules, "mass_modify+ext_shift");
  EXPECT_EQ(records[0].PinnedSnapshotTime, first);
  // Each repository holds its own pin, and it is the single one there: the snapshot before the
  // rename is kept, the one after it is not pinned.
  for (const auto& r : {repoA, repoB}) {
    auto list = pins->List(bg, s.ID, r);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u) << r;
    EXPECT_EQ((*list)[0].SnapshotTime, first);
    EXPECT_EQ((*list)[0].Note, "anomaly-guard: mass_modify+ext_shift");
  }
  // The lock is checked in three places: in the running service, in the stored setting, and in a
  // second service that can know of it through the store alone.
  EXPECT_TRUE(retentionSvc->IsRansomwareLocked());
  EXPECT_EQ(configs->Get(bg, "retention_deletion_lock").value(), "1");
  EXPECT_TRUE(newRetention()->IsRansomwareLocked()) << "the lock survives a restart";
  guard->Stop();
}

TEST_F(SafetyServicesDoneWhen, IgnoredReleasesLock) {
  guard = newGuard();
  auto s = makeFilesSource("docs", 300, {repo("a")});
  int64_t first = 0;
  ASSERT_TRUE(massRename(s, &first));
  auto records = guard->ListRecords(bg);
  ASSERT_EQ(records.size(), 1u);
  // Shows that the lock is held before the record is resolved; otherwise its absence afterwards
  // would prove nothing.
  ASSERT_TRUE(retentionSvc->IsRansomwareLocked());
  // Starts here so that the one line counted below comes from resolving the record.
  base::testing::CaptureLog log;
  ASSERT_TRUE(guard->ResolveRecord(bg, records[0].ID, "ignored").ok());
  EXPECT_FALSE(retentionSvc->IsRansomwareLocked());
  // The setting is written as "0", not removed.
  EXPECT_EQ(configs->Get(bg, "retention_deletion_lock").value(), "0");
  EXPECT_EQ(guard->ListRecords(bg)[0].Status, "ignored");
  EXPECT_EQ(log.Count("anomaly resolved, ransomware lock released"), 1u);
  guard->Stop();
}

TEST_F(SafetyServicesDoneWhen, DrillFindsCorruptBlob) {
  const auto r = repo("a");
  auto s = makeFilesSource("docs", 5, {r});
  const int64_t t = backup(s);
  // The backup answers its time in microseconds, while the manifest is looked up by RFC 3339 text
  // in UTC, so the time is converted first.
  auto m = ombrel::simple::LoadManifestByTimestamp(ombrel::simple::MetaDir(r), services::engineCloudID(s, "dev1"),
                                                   base::Time::FromUnixMicro(t).UTC().FormatRFC3339());
  ASSERT_TRUE(m.ok()) << m.error().message();
  // Alter the blob of one file on disk.
  std::string damagedPath;
  for (const auto& f : (*m)->AllFiles()) {
    // A file in chunks is stored under the hashes of its chunks, a whole one under the hash of its
    // content. One without either has no blob to damage and is passed over.
    const std::string key = f.Chunks.empty() ? f.ContentHash : f.Chunks[0].Hash;
    if (key.empty()) continue;
    std::string blob = ombrel::simple::BlobPath(r, key);
    ASSERT_TRUE(std::filesystem::exists(blob)) << blob;
    std::string data = base::testing::ReadFileText(blob);
    // XOR with a non-zero value is certain to change the byte, and the size stays the same, so the
    // damage cannot be told from the length.
    data[data.size() / 2] ^= 0x55;
    // Adds write permission for the owner, in case the blob was stored read-only.
    std::filesystem::permissions(blob, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    services::testing::WriteFile(blob, data);
    damagedPath = f.Name;
    // One damaged file is enough, and it is what makes the failed count below exactly 1.
    break;
  }
  // Stops the test if no blob was altered, since the drill would then have nothing to find.
  ASSERT_FALSE(damagedPath.empty());
  auto drills = newDrills();
  auto q = *bus->Subscribe(event::kDrillCompleted);
  auto rec = drills->RunDrill(bg, s.ID, "manual");
  // A drill that finds damage is still a completed call: the result is ok and the failure is in
  // the record's Status.
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_EQ(rec->Status, "failed");
  EXPECT_EQ(rec->SampledCount, 5);
  EXPECT_EQ(rec->FailedCount, 1);
  bool seen = false;
  for (const auto& f : rec->Files) {
    // Matched as part of the path, because the drill may report a longer path than the manifest's
    // name for the file.
    if (f.Path.find(damagedPath) == std::string::npos) {
      EXPECT_EQ(f.Error, "") << f.Path;
      continue;
    }
    seen = true;
    // Damage can show in two ways: the restore itself stops, or it finishes with content whose
    // hash is wrong. Both are accepted.
    EXPECT_TRUE(f.Error == "hash mismatch after restore" || f.Error.rfind("restore failed: ", 0) == 0) << f.Error;
  }
  EXPECT_TRUE(seen);
  ASSERT_EQ(drills->ListRecords(bg, 0).size(), 1u);
  auto ev = q->ReceiveFor(5s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::any_cast<event::DrillCompletedEvent>(*ev).Status, "failed");
}

TEST_F(SafetyServicesDoneWhen, DrillWithNothingToSampleFails) {
  auto s = makeFilesSource("docs", 3, {repo("a")});
  ASSERT_GT(backup(s), 0);
  // With a limit of 1 byte the sample is empty. The drill must then fail, not pass for want of
  // errors, and its message repeats the limit.
  auto drills = newDrills(/*maxBytes=*/1);  // every file is larger
  auto rec = drills->RunDrill(bg, s.ID, "manual");
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_EQ(rec->Status, "failed");
  EXPECT_EQ(rec->SampledCount, 0);
  EXPECT_TRUE(rec->Files.empty());
  EXPECT_EQ(rec->Error, "no file could be sampled (none up to 1 bytes with content)");
  auto stored = drills->ListRecords(bg, 0);
  ASSERT_EQ(stored.size(), 1u);
  // What was stored equals what the call returned, field for field.
  EXPECT_EQ(stored[0], *rec);
}

// The server is stopped between a run's hand-off file and its records (the
// file planted in pending/ as such a run leaves it); the next start's
// indexer records the snapshot and its target and sets the file aside.
TEST_F(SafetyServicesDoneWhen, HandoffRecoveredAfterCrash) {
  namespace fs = std::filesystem;
  base::testing::TempDir dir;
  const std::string home = (dir.path() / "home").string(), dataDir = (dir.path() / "data").string();
  const std::string repoDir = (dir.path() / "repo").string(), srcDir = (dir.path() / "src").string();
  for (const auto& p : {home, dataDir, repoDir, srcDir}) fs::create_directories(p);
  // Five bytes, which is the total size the planted record gives below.
  services::testing::WriteFile(fs::path(srcDir) / "a.txt", "alpha");

  int64_t id = 0;
  {
    // The server lives in this block and is stopped at its end, so the hand-off file is planted
    // while no server runs.
    auto server = fixtures::StartTarnelServer(TARNEL_SERVER_PATH, home, dataDir);
    ASSERT_TRUE(server.ok()) << server.error().message();
    // The repository is registered first, because the source created next refers to it by path.
    base::Json repoBody = {{"path", repoDir}, {"encrypt", false}};
    auto r = (*server)->Call("POST", "/api/v1/repositories", &repoBody);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->status, 201) << r->body;
    base::Json srcBody = {
        {"name", "crash"}, {"path", srcDir}, {"repo_paths", {repoDir}}, {"schedule", "manual"}, {"enabled", true}};
    r = (*server)->Call("POST", "/api/v1/sources", &srcBody);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->status, 201) << r->body;
    // The new source may come wrapped in "source" or as the whole body; the id is read from
    // either.
    const base::Json* src = r->json.contains("source") ? &r->json["source"] : &r->json;
    id = (*src)["id"].get<int64_t>();
  }  // SIGTERM

  // In microseconds, that is 1,700,000,000 seconds. A fixed value lets the file name, the API
  // answer and the database row all be matched to this run.
  constexpr int64_t kSnap = 1700000000000000;
  IndexerManifest m;
  m.SourceID = id;
  m.SnapshotTime = kSnap;
  m.RepoPaths = {repoDir};
  m.SnapshotMeta.FileCount = 1;
  m.SnapshotMeta.TotalSize = 5;
  // One target for the one repository; the row counted at the end of the test comes from it.
  m.SnapshotMeta.TargetRepos = {{repoDir, "complete", 1, 5, 10, 0, 1, 0, 5, ""}};
  ASSERT_TRUE(WriteManifest(dataDir, m).ok());
  const std::string name = ManifestFileName(id, kSnap);
  struct stat st;
  ASSERT_EQ(::stat((fs::path(dataDir) / "pending" / name).c_str(), &st), 0);
  // The owner alone may read and write the hand-off file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    auto server = fixtures::StartTarnelServer(TARNEL_SERVER_PATH, home, dataDir);
    ASSERT_TRUE(server.ok()) << server.error().message();
    // A failed call or an incomplete answer counts as "not yet", so polling goes on while the
    // server is starting.
    auto recorded = [&] {
      auto r = (*server)->Call("GET", "/api/v1/snapshots?source_id=" + std::to_string(id));
      if (!r.ok() || r->status != 200 || !r->json.contains("items")) return false;
      for (const auto& it : r->json["items"]) {
        // The status matters as much as the time: a snapshot still shown from the preview cache
        // has the status "preview" and must not pass for a recorded one.
        if (it.value("timestamp", int64_t{0}) == kSnap && it.value("status", std::string()) == "complete") return true;
      }
      return false;
    };
    EXPECT_TRUE(base::testing::WaitUntil(recorded, 20s, 50ms)) << (*server)->Output();
    // Waited for separately, because the file may be set aside a moment after the snapshot can be
    // read.
    EXPECT_TRUE(base::testing::WaitUntil([&] { return fs::exists(fs::path(dataDir) / "indexed" / name); }, 20s, 20ms));
    // Checked without a wait: once the file stands in indexed/, it must be gone from pending/.
    EXPECT_FALSE(fs::exists(fs::path(dataDir) / "pending" / name));
  }

  // The database is opened after the second server has stopped, so this reads what was really left
  // on disk.
  sqlite::DatabaseOptions o = sqlite::DefaultDBConfig();
  o.Path = dataDir + "/db/tarnel.db";
  auto db = sqlite::Open(o);
  ASSERT_TRUE(db.ok());
  // Starts at -1 so that a query that never delivers a row fails the check below and is not
  // mistaken for a count of zero.
  int64_t targets = -1;
  (void)(*db)->QueryRow(
      base::Context::Background(),
      "SELECT COUNT(*) FROM snapshot_targets WHERE source_id = ? AND snapshot_time = ? AND repo_path = ?",
      {id, kSnap, repoDir}, [&](const sqlite::Row& r) -> base::Status {
        targets = r.Int(0);
        return base::Status();
      });
  EXPECT_EQ(targets, 1);
  (void)sqlite::Close(*db);
}

}  // namespace
}  // namespace tarnel::safety
