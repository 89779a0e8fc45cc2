// The behaviours that finish the retention service's first part: the
// worked keep set, the stored deletion lock, removal by instant, the
// directive of a cloud removal and the orphan folders of other devices.
#include <gtest/gtest.h>

#include <filesystem>

#include "ombrel-core/simple/layout.h"
#include "pkg/infra/retention/testing/fixture.h"

namespace tarnel::retention {
namespace {

namespace fs = std::filesystem;
using base::testing::bg;
using testing::Hash;
using testing::kHost;
using testing::kOtherDevice;
using testing::kOwnDevice;
using testing::LocalMicros;
using testing::ReadText;
using testing::RetentionFixture;
using testing::ScopedTZ;
using testing::Snap;
using testing::WriteText;

// --- The keep set of the worked example ---

class RetentionCoreDoneWhen : public RetentionFixture {};

TEST_F(RetentionCoreDoneWhen, WorkedExampleKeepSet) {
  // In POSIX notation CST-8 is eight hours ahead of UTC. The zone must be set before the first
  // LocalMicros call, since instants and stamps both depend on it.
  ScopedTZ tz("CST-8");
  // Wednesday 17 June 2026, 12:30 local; the day before is in the same ISO
  // week, month and year.
  clock->Set(base::Time::FromUnixMicro(LocalMicros(2026, 6, 17, 12, 30)));
  const std::vector<snapshot::Snapshot> all = {
      Snap(5, LocalMicros(2026, 6, 17, 12, 10)), Snap(4, LocalMicros(2026, 6, 17, 11, 20)),
      Snap(3, LocalMicros(2026, 6, 17, 11, 5), 700), Snap(2, LocalMicros(2026, 6, 16, 18, 0)),
      Snap(1, LocalMicros(2026, 6, 16, 17, 0))};
  // The minimum count lives in the configuration mirror, not in the
  // sources table: these sources are held in memory.
  auto mem = std::make_shared<source::testing::FakeSourceRepo>();
  source::Source plainSrc;
  plainSrc.ID = 1;
  plainSrc.CloudID = "d1/1";
  mem->Add(plainSrc);
  source::Source fiveSrc = plainSrc;
  fiveSrc.ID = 2;
  fiveSrc.CloudID = "d1/2";
  // One more than the four snapshots that the smart policy keeps by itself, so the minimum has to
  // add one.
  fiveSrc.RetentionMinCount = 5;
  mem->Add(fiveSrc);
  const int64_t plain = 1, five = 2;
  ServiceDeps deps = Deps();
  deps.sourceRepo = mem;
  auto svc = std::make_shared<RetentionService>(bg, deps);
  // At 12:30 the one-hour window reaches back to 11:30, so only snapshot 5 is inside and the other
  // four compete for buckets.
  auto r = svc->planRetention(bg, plain, "smart", "", all);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& reasons = r->decision.reasons;
  EXPECT_EQ(reasons.at(5), "keep_all(1h)[2026-06-17 12:10:00]");
  // Snapshot 4 is the newest one outside the window, so it takes the first bucket of each of the
  // five levels.
  EXPECT_EQ(reasons.at(4),
            "hourly[2026-06-17 11:20:00],daily[2026-06-17 11:20:00],weekly[2026-06-17 11:20:00],"
            "monthly[2026-06-17 11:20:00],yearly[2026-06-17 11:20:00]");
  // Snapshot 2 opens the 18 h bucket and the bucket of 16 June. Its week, month and year already
  // belong to snapshot 4.
  EXPECT_EQ(reasons.at(2), "hourly[2026-06-16 18:00:00],daily[2026-06-16 18:00:00]");
  EXPECT_EQ(reasons.at(1), "hourly[2026-06-16 17:00:00]");
  // Snapshot 3 shares the 11 h bucket, and every larger one, with the newer snapshot 4, so no rule
  // names it.
  EXPECT_EQ(reasons.count(3), 0u);
  EXPECT_EQ(r->plan.toDelete, std::vector<int64_t>{LocalMicros(2026, 6, 17, 11, 5)});
  EXPECT_EQ(r->plan.estimatedBytesFreed, 700);

  auto topped = svc->planRetention(bg, five, "smart", "", all);
  ASSERT_TRUE(topped.ok());
  EXPECT_TRUE(topped->plan.toDelete.empty());
  EXPECT_EQ(topped->decision.reasons.at(3), "min_count(5)[2026-06-17 11:05:00]");

  // An empty object sets no type and no counts, so only the fallback minimum of 1 is left to keep
  // anything.
  auto custom = svc->planRetention(bg, plain, "custom", "{}", all);
  ASSERT_TRUE(custom.ok());
  EXPECT_EQ(custom->decision.reasons.at(5), "min_count(1)[2026-06-17 12:10:00]");
  EXPECT_EQ(custom->plan.toDelete.size(), 4u) << "every other snapshot goes, the newest stays";
}

// --- The deletion lock over a restart ---

TEST_F(RetentionCoreDoneWhen, DeletionLockSurvivesRestart) {
  auto first = Service();
  EXPECT_FALSE(first->IsRansomwareLocked());
  ASSERT_TRUE(first->SetRansomwareLock(bg, true).ok());
  EXPECT_EQ(*configRepo->Get(bg, kDeletionLockKey), "1");
  // A second service over the same configuration store stands for the program after a restart.
  auto restarted = Service();
  EXPECT_TRUE(restarted->IsRansomwareLocked());
  ASSERT_TRUE(restarted->SetRansomwareLock(bg, false).ok());
  EXPECT_FALSE(restarted->IsRansomwareLocked());
  // The release must be stored as well, so a third service has to start free.
  EXPECT_FALSE(Service()->IsRansomwareLocked());
}

// --- Local removal in a zone east of UTC ---

TEST_F(RetentionCoreDoneWhen, LocalRemovalByInstant) {
  ScopedTZ tz("CST-8");
  const std::string repo = (tdb.dir.path() / "repo").string();
  const std::string meta = ombrel::simple::MetaDir(repo);
  const int64_t id = AddSource("d1/7");
  const std::string path = SaveManifest(meta, "d1/7", "d1", 1'700'000'000);
  const std::string next = SaveManifest(meta, "d1/7", "d1", 1'700'000'001);
  WriteText(path + ".sha256", Hash('0'));

  auto svc = Service();
  // The instant has a fraction of 0.123456 s, while the manifest is stamped with the whole second:
  // the lookup has to match by second, yet not reach the manifest of the next one.
  ASSERT_TRUE(svc->removeManifestFile(bg, repo, id, 1'700'000'000'123'456).ok());
  const std::string trash = meta + "/trash/d1/7/" + fs::path(path).filename().string();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(trash));
  EXPECT_TRUE(fs::exists(trash + ".sha256")) << "the sidecar moves with its manifest";
  EXPECT_TRUE(fs::exists(next)) << "the next second's manifest stays";
}

// --- Cloud removal records its blobs first ---

TEST_F(RetentionCoreDoneWhen, CloudRemovalRecordsDirective) {
  int64_t backendID = 0;
  const std::string repo = AddBackend("b1", "repo1", &backendID);
  const int64_t id = AddSource("d1/3");
  auto backend = factory->BackendFor("b1", "repo1");
  const std::string local =
      SaveManifest((tdb.dir.path() / "m").string() + "/.tarnel-backup", "d1/3", "d1", 1'700'000'000);
  const std::string dir = ".tarnel-backup/manifests/d1/3/";
  // The hash in this index differs from those in the manifest, so the directive checked below
  // shows which of the two was read.
  backend->SetObject(dir + "1700000000_d1.alive.json.zst", R"({"version":1,"hashes":["x"]})");
  backend->SetObject(dir + "1700000000_d1.json.zst", ReadText(local));
  backend->SetObject(dir + "1700000000_d1.json.zst.sha256", "sum");
  // A second kind of alive file, kept per source and not per snapshot. It has to go once a
  // manifest is removed.
  backend->SetObject(".tarnel-backup/alive/d1/3.json.zst", "stale");

  auto svc = Service();
  ASSERT_TRUE(svc->removeManifestFile(bg, repo, id, 1'700'000'000'123'456).ok());
  EXPECT_EQ(backend->Object(".tarnel-backup/trash/d1/3/1700000000_d1.json.zst"), ReadText(local));
  EXPECT_EQ(backend->Object(".tarnel-backup/trash/d1/3/1700000000_d1.alive.json.zst"),
            R"({"version":1,"hashes":["x"]})");
  EXPECT_FALSE(backend->Object(dir + "1700000000_d1.json.zst"));
  EXPECT_FALSE(backend->Object(dir + "1700000000_d1.alive.json.zst"));
  EXPECT_TRUE(backend->Object(dir + "1700000000_d1.json.zst.sha256")) << "the sidecar stays";
  EXPECT_FALSE(backend->Object(".tarnel-backup/alive/d1/3.json.zst")) << "alive files invalidated";

  // Directives are filed under the backend's id, not under the repository path.
  auto d = svc->loadLocalGCDirectives(std::to_string(backendID));
  ASSERT_TRUE(d.ok() && d->has_value());
  ASSERT_EQ((*d)->Entries.size(), 1u);
  const auto& e = (*d)->Entries[0];
  EXPECT_EQ(e.SnapshotTime, 1'700'000'000'123'456);
  EXPECT_EQ(e.DeviceID, "d1");
  // Sorted before comparing, so the test does not depend on the order in which the hashes are
  // collected.
  std::vector<std::string> hashes = e.Hashes;
  std::sort(hashes.begin(), hashes.end());
  // The hashes come from the manifest and not from the alive index, which named only "x". The
  // manifest also supplies the sizes.
  EXPECT_EQ(hashes, (std::vector<std::string>{Hash('a'), Hash('b'), Hash('c')}));
  EXPECT_EQ(e.Sizes, (std::map<std::string, int64_t>{{Hash('a'), 100}, {Hash('b'), 200}, {Hash('c'), 5}}));

  // Unreadable manifest, no alive index: nothing changes.
  backend->SetObject(dir + "1700000100_d1.json.zst", "x");
  // No alive index was stored for this second, so once the read fails there is no other source for
  // the blob list, and deleting the manifest would lose it.
  backend->Fail("get", dir + "1700000100_d1.json.zst", "connection reset");
  const auto before = backend->Keys();
  const std::string directiveBefore = ReadText(svc->gcDirectivesPath(std::to_string(backendID)));
  // The call still reports success; that the manifest was left shows only in the unchanged keys
  // and directive file.
  ASSERT_TRUE(svc->removeManifestFile(bg, repo, id, 1'700'000'100'000'000).ok());
  EXPECT_EQ(backend->Keys(), before);
  EXPECT_EQ(ReadText(svc->gcDirectivesPath(std::to_string(backendID))), directiveBefore);
}

// --- Orphan folders of other devices wait ---

TEST_F(RetentionCoreDoneWhen, OrphanFoldersOfOtherDevicesWait) {
  const std::string repo = (tdb.dir.path() / "repo").string();
  const std::string meta = ombrel::simple::MetaDir(repo);
  const std::string own = std::string(kOwnDevice) + "/1";
  AddSource(own, {repo});
  SaveManifest(meta, own, kOwnDevice, 1'700'000'000);
  // A clone with this host name but another device id, written an hour ago.
  const std::string clone = std::string(kOtherDevice) + "/2";
  const std::string cloneFile = SaveManifest(meta, clone, kOtherDevice, 1'700'000'000);
  SaveRegistry(meta, clone, kHost);
  // The files were written at the real present time, so setting the clock an hour ahead makes them
  // an hour old.
  clock->Set(base::Now().Add(std::chrono::hours(1)));
  // This installation's own removed source.
  const std::string gone = std::string(kOwnDevice) + "/3";
  const std::string goneFile = SaveManifest(meta, gone, kOwnDevice, 1'700'000'000);
  SaveRegistry(meta, gone, kHost);
  // A peer's receive repository: nothing in it is known here.
  const std::string received = (tdb.dir.path() / "received").string();
  const std::string receivedMeta = ombrel::simple::MetaDir(received);
  // The folder carries this installation's device id and host name, so nothing but the receive
  // entry can keep it from being cleaned.
  const std::string receivedFile = SaveManifest(receivedMeta, std::string(kOwnDevice) + "/9", kOwnDevice, 1);
  SaveRegistry(receivedMeta, std::string(kOwnDevice) + "/9", kHost);
  peer::ReceiveRepo rr;
  // Stored with a trailing slash although the clean-up is called without one: the comparison has
  // to see the same folder.
  rr.Path = received + "/";
  rr.Name = "from peer";
  ASSERT_TRUE(receive->Create(bg, &rr).ok());

  SafetyParams force = DefaultSafetyParams();
  // Even with Force set, the other device's folder has to wait.
  force.Force = true;
  auto svc = Service();
  svc->cleanOrphanManifests(bg, repo, force);
  svc->cleanOrphanManifests(bg, received, force);
  EXPECT_TRUE(fs::exists(cloneFile)) << "another device's folder keeps its grace period";
  EXPECT_FALSE(fs::exists(goneFile));
  // The folder's manifest is moved to the trash under the same device and source path, not erased.
  EXPECT_TRUE(fs::exists(meta + "/trash/" + gone + "/" + fs::path(goneFile).filename().string()));
  EXPECT_TRUE(fs::exists(receivedFile)) << "a receive repository is never cleaned";
}

}  // namespace
}  // namespace tarnel::retention
