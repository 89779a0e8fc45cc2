#include "pkg/infra/services/safety/drill_service.h"

#include <gtest/gtest.h>
#include <time.h>

#include <condition_variable>
#include <thread>

#include "ombrel-core/simple/layout.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/domain/snapshot/unimplemented.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/safety/testing/manifests.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace tarnel::safety {
namespace {

using namespace std::chrono_literals;
using testing::SaveTestManifest;
using testing::TestFile;

// Microseconds since 1970: the drill's ID is expected to carry 1700000000, this value divided by
// 1,000,000.
constexpr int64_t kSnap = 1'700'000'000'000'000;

// The newest snapshot of each source and the contents read back from it;
// a read of a path not given fails. A gate, when closed, holds every read.
class restoreService final : public snapshot::UnimplementedService {
 public:
  base::Result<snapshot::SnapshotPage> List(const base::Context&, int64_t source_id,
                                            const snapshot::ListOptions&) override {
    // A source without an entry gets an empty page and no error, which the drill has to report as
    // "no snapshot for source".
    snapshot::SnapshotPage p;
    if (auto it = newest.find(source_id); it != newest.end()) {
      snapshot::Snapshot s;
      s.SourceID = source_id;
      s.Timestamp = it->second;
      p.Items.push_back(s);
      p.Total = 1;
    }
    return p;
  }
  base::Result<base::Bytes> ReadFileContentBySource(const base::Context&, int64_t, int64_t,
                                                    const std::string& path) override {
    {
      std::unique_lock lk(mu);
      // Counted before the gate is waited on, so waitReads(1) can return while that very read is
      // still held. The test thread and the held reads wait on the same condition variable, hence
      // notify_all.
      ++reads;
      cv.notify_all();
      // The wait gives up the mutex while it sleeps; otherwise release() could not get in to open
      // the gate.
      cv.wait(lk, [&] { return open; });
    }
    // Read without the lock, so the tests fill contents before a drill starts and leave it alone
    // while one runs.
    auto it = contents.find(path);
    if (it == contents.end()) return base::Errorf("file %s not found in manifest", path);
    return base::Bytes(it->second.begin(), it->second.end());
  }
  void hold() {
    std::lock_guard lk(mu);
    open = false;
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  // The result is the condition's value at the end: false means that ten real seconds passed
  // without n reads, so a drill that gets stuck fails the test instead of hanging it.
  bool waitReads(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return reads >= n; });
  }
  std::map<int64_t, int64_t> newest;
  std::map<std::string, std::string> contents;
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  int reads = 0;
};

class DrillServiceTest : public ::testing::Test {
 protected:
  // Each call builds a new service with its own "running" flag over the same stores. A test of two
  // competing drills therefore has to call one instance twice. SampleCount keeps its default of
  // 20, more than the files any test here plants.
  std::shared_ptr<drillService> make(DrillRandom random = nullptr, int64_t maxBytes = 52428800) {
    DrillServiceDeps d;
    d.SourceRepo = sources;
    d.SnapshotSvc = restore;
    d.ConfigRepo = configs;
    d.Events = bus;
    d.DataDir = (db.dir.path() / "data").string();
    d.DeviceID = "dev1";
    d.Clock = clock;
    d.MaxFileBytes = maxBytes;
    d.Random = std::move(random);
    return NewDrillService(std::move(d));
  }
  source::Source newSource(const std::string& name, const std::string& repoPath = "") {
    source::Source s;
    s.Path = "/src/" + name;
    s.Name = name;
    s.Enabled = true;
    s.DeviceID = "dev1";
    // The source is passed by address because its ID is needed from here on, for the repository
    // paths, the manifest and the drill itself.
    EXPECT_TRUE(sources->Create(bg, &s).ok());
    std::string r = repoPath.empty() ? (db.dir.path() / ("repo-" + name)).string() : repoPath;
    EXPECT_TRUE(sources->SetRepoPaths(bg, s.ID, {r}).ok());
    // The paths are stored by a call of their own, so the returned copy is brought in line by
    // hand; withFiles takes RepoPaths[0] from it.
    s.RepoPaths = {r};
    return s;
  }
  // Source 7 gives "dev1/7". The device part has to equal the DeviceID handed over in make(), from
  // which the service forms the cloud id of a source.
  std::string cloudOf(const source::Source& s) { return "dev1/" + std::to_string(s.ID); }
  // A source with a manifest of those files at kSnap in its local
  // repository, whose contents read back as given.
  source::Source withFiles(const std::string& name, const std::vector<TestFile>& files) {
    auto s = newSource(name);
    // The manifest's time and the newest snapshot's time must be the same value, since the drill
    // looks for the manifest of exactly that snapshot. The contents are left to the test: without
    // them every read fails.
    SaveTestManifest(ombrel::simple::MetaDir(s.RepoPaths[0]), s.ID, cloudOf(s), kSnap, files);
    restore->newest[s.ID] = kSnap;
    return s;
  }
  // Size and hash both come from the content and the chunk list stays empty, so such a file is
  // checked by its whole hash.
  static TestFile file(const std::string& path, const std::string& content) {
    return {path, static_cast<int64_t>(content.size()), base::Sha256Hex(content), {}};
  }

  const base::Context bg = base::Context::Background();
  // Declared before the repositories because members are initialised in this order and both are
  // built on db.db.
  services::testing::TestDB db;
  std::shared_ptr<source::SourceRepo> sources = sqlite::NewSourceRepo(db.db);
  std::shared_ptr<config::ConfigRepo> configs =
      sqlite::NewConfigRepo(db.db, [] { return base::SecretBytes(base::Bytes(32, 7)); });
  std::shared_ptr<restoreService> restore = std::make_shared<restoreService>();
  std::shared_ptr<event::EventBus> bus = event::NewBus();
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::Now());
};

// The size limit is inclusive: 52428800 bytes is sampled, one byte more is not. The drill itself
// succeeds as a call even though its one file fails the check.
TEST_F(DrillServiceTest, SizeBoundAndNothingElseToSample) {
  auto s = withFiles(
      "big", {{"edge.bin", 52428800, std::string(64, 'a'), {}}, {"over.bin", 52428801, std::string(64, 'b'), {}}});
  restore->contents["edge.bin"] = "x";
  auto r = make()->RunDrill(bg, s.ID, "manual");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->Files.size(), 1u);
  EXPECT_EQ(r->Files[0].Path, "edge.bin");
  // The size comes from the manifest; the content read back is a single byte.
  EXPECT_EQ(r->Files[0].Size, 52428800);
  EXPECT_EQ(r->Files[0].Error, "hash mismatch after restore");
  EXPECT_EQ(r->ID, base::Format("drill_%d_1700000000", s.ID));
}

TEST_F(DrillServiceTest, FiveCandidatesInTheSamplerOrder) {
  std::vector<TestFile> files;
  for (int i = 0; i < 5; ++i) {
    std::string content = "content " + std::to_string(i);
    files.push_back(file("d/f" + std::to_string(i), content));
    restore->contents["d/f" + std::to_string(i)] = content;
  }
  auto s = withFiles("five", files);
  // Subscribed before the first drill so that its event is caught. The later TryReceive does not
  // wait, so the event must be out by the time RunDrill returns.
  auto q = *bus->Subscribe(event::kDrillCompleted);
  // Always the last index: no file moves.
  auto r = make([](uint64_t bound) { return bound - 1; })->RunDrill(bg, s.ID, "manual");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, "passed");
  EXPECT_EQ(r->SampledCount, 5);
  EXPECT_EQ(r->FailedCount, 0);
  std::set<std::string> paths;
  for (const auto& f : r->Files) paths.insert(f.Path);
  // Five different paths show that no file was drawn twice.
  EXPECT_EQ(paths.size(), 5u);
  auto first = make([](uint64_t) { return 0; })->RunDrill(bg, s.ID, "manual");
  ASSERT_TRUE(first.ok());
  EXPECT_NE(first->Files[0].Path, r->Files[0].Path) << "the generator decides the order";
  auto ev = q->TryReceive();
  ASSERT_TRUE(ev);
  auto e = std::any_cast<event::DrillCompletedEvent>(*ev);
  EXPECT_EQ(e.Status, "passed");
  EXPECT_EQ(e.SampledCount, 5);
}

// Covers both ways of checking and the order of the checks. Files with a hash are compared as a
// whole, files with an empty hash by size and then chunk by chunk.
TEST_F(DrillServiceTest, ContentChecks) {
  const std::string good = "good content", chunkA = "chunk-a", chunkB = "chunk-bb";
  std::vector<TestFile> files = {
      file("whole.txt", good),
      file("flipped.txt", good),
      {"chunks.bin", 15, "", {{base::Sha256Hex(chunkA), 7}, {base::Sha256Hex(chunkB), 8}}},
      {"badchunk.bin", 15, "", {{base::Sha256Hex(chunkA), 7}, {base::Sha256Hex(chunkB), 8}}},
      {"short.bin", 15, "", {{base::Sha256Hex(chunkA), 7}, {base::Sha256Hex(chunkB), 8}}},
      file("missing.txt", good),
  };
  auto s = withFiles("checks", files);
  // The chunks are 7 and 8 bytes, 15 together. "chunk-bX" keeps the 15, so the size passes and the
  // second chunk, index 1, is blamed. "chunk-b" makes 14, and the size is reported rather than the
  // chunk. The changed letter in flipped.txt keeps its length, so only the hash can tell.
  restore->contents = {{"whole.txt", good},
                       {"flipped.txt", "good contenT"},
                       {"chunks.bin", chunkA + chunkB},
                       {"badchunk.bin", chunkA + "chunk-bX"},
                       {"short.bin", chunkA + "chunk-b"}};
  auto r = make()->RunDrill(bg, s.ID, "manual");
  ASSERT_TRUE(r.ok());
  // Keyed by path because the default generator leaves the order of the sample open.
  std::map<std::string, std::string> errors;
  for (const auto& f : r->Files) errors[f.Path] = f.Error;
  EXPECT_EQ(errors["whole.txt"], "");
  EXPECT_EQ(errors["flipped.txt"], "hash mismatch after restore");
  EXPECT_EQ(errors["chunks.bin"], "");
  EXPECT_EQ(errors["badchunk.bin"], "chunk 1 hash mismatch after restore");
  EXPECT_EQ(errors["short.bin"], "size mismatch after restore");
  // rfind from position 0 tests for a prefix, so the rest of the service's message may change
  // freely.
  EXPECT_EQ(errors["missing.txt"].rfind("restore failed: file missing.txt not found", 0), 0u) << errors["missing.txt"];
  EXPECT_EQ(r->Status, "failed");
  // Four of six: flipped.txt, badchunk.bin, short.bin and missing.txt.
  EXPECT_EQ(r->FailedCount, 4);
}

// Each manual call gets one step further than the last: no source, then no snapshot, then no
// manifest. All three come back as errors and leave the list empty.
TEST_F(DrillServiceTest, FailuresBeforeTheDrillStoreNothing) {
  auto d = make();
  EXPECT_EQ(d->RunDrill(bg, 404, "manual").error().message(), "source 404 not found");
  auto s = newSource("nosnap");
  EXPECT_EQ(d->RunDrill(bg, s.ID, "manual").error().message(), base::Format("no snapshot for source %d", s.ID));
  restore->newest[s.ID] = kSnap;
  EXPECT_EQ(d->RunDrill(bg, s.ID, "manual").error().message(),
            base::Format("manifest not found for source %d snapshot %d", s.ID, kSnap));
  EXPECT_TRUE(d->ListRecords(bg, 0).empty());
  // A monthly drill of a snapshot without a manifest anywhere is a finding.
  auto q = *bus->Subscribe(event::kDrillCompleted);
  // The same missing manifest that was an error for a manual drill now gives a successful call
  // with a failed record, which is stored and published.
  auto monthly = d->RunDrill(bg, s.ID, "monthly");
  ASSERT_TRUE(monthly.ok());
  EXPECT_EQ(monthly->Status, "failed");
  EXPECT_EQ(monthly->Error, base::Format("manifest not found for source %d snapshot %d", s.ID, kSnap));
  EXPECT_EQ(d->ListRecords(bg, 0).size(), 1u);
  EXPECT_TRUE(q->TryReceive());
}

TEST_F(DrillServiceTest, CloudOnlySourceThroughItsManifestCopies) {
  auto s = newSource("cloud", "cloud://4/team");
  const std::string copy = repository::CloudManifestCopyDir((db.dir.path() / "data").string(), cloudOf(s));
  SaveTestManifest(copy, s.ID, cloudOf(s), kSnap, {file("a.txt", "alpha")});
  restore->newest[s.ID] = kSnap;
  restore->contents["a.txt"] = "alpha";
  auto r = make()->RunDrill(bg, s.ID, "monthly");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, "passed");
  EXPECT_EQ(r->SampledCount, 1);
}

TEST_F(DrillServiceTest, OneDrillAtATime) {
  auto s = withFiles("busy", {file("a.txt", "alpha")});
  restore->contents["a.txt"] = "alpha";
  auto d = make();
  restore->hold();
  // A Result needs a value to start with; the thread overwrites it, and it is read only after
  // join().
  base::Result<DrillRecord> monthly = base::Errorf("not run");
  std::thread t([&] { monthly = d->RunDrill(bg, s.ID, "monthly"); });
  // Once a read has begun, the monthly drill surely holds the flag, so the next call is certain to
  // meet it.
  ASSERT_TRUE(restore->waitReads(1));
  // Has to return while the gate is still closed: release() comes after it, so a call that queued
  // up instead would never end.
  EXPECT_EQ(d->RunDrill(bg, s.ID, "manual").error().message(), "another drill is already running");
  restore->release();
  t.join();
  ASSERT_TRUE(monthly.ok());
  auto list = d->ListRecords(bg, 0);
  ASSERT_EQ(list.size(), 1u) << "the refused drill stored nothing";
  EXPECT_EQ(list[0].Trigger, "monthly");
  EXPECT_TRUE(d->RunDrill(bg, s.ID, "manual").ok()) << "free again";
}

TEST_F(DrillServiceTest, MonthlyDrillsByLocalMonth) {
  // POSIX zone strings count westward, so "UTC-3" is three hours ahead of UTC.
  testing::ScopedTZ tz("UTC-3");
  auto s = withFiles("monthly", {file("a.txt", "alpha")});
  restore->contents["a.txt"] = "alpha";
  auto d = make();
  // 2026-03-31 22:30 UTC is already April 1st, 01:30 local.
  clock->Set(base::Time::FromUnix(1774996200));
  ASSERT_TRUE(d->RunDrill(bg, s.ID, "manual").ok());
  d->runMonthlyDue(bg);
  auto list = d->ListRecords(bg, 0);
  ASSERT_EQ(list.size(), 2u) << "a manual drill does not count for the month";
  EXPECT_EQ(list[0].Trigger, "monthly");
  d->runMonthlyDue(bg);
  EXPECT_EQ(d->ListRecords(bg, 0).size(), 2u) << "one monthly drill per month";
  clock->Set(base::Time::FromUnix(1777587000));  // 2026-04-30 22:10 UTC: May 1st local
  d->runMonthlyDue(bg);
  list = d->ListRecords(bg, 0);
  ASSERT_EQ(list.size(), 3u);
  // A second monthly record of the same local month replaces the first;
  // manual ones stay.
  clock->Advance(1h);
  // At 02:10 local time on May 1st this still falls in the month of the record made an hour
  // before, so the list stays at three: May, April and the manual one.
  ASSERT_TRUE(d->RunDrill(bg, s.ID, "monthly").ok());
  list = d->ListRecords(bg, 0);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Trigger, "monthly");
  EXPECT_EQ(list[1].Trigger, "monthly");
  EXPECT_EQ(list[2].Trigger, "manual");
  EXPECT_EQ(d->LastDrillPerSource(bg).at(s.ID), list[0]);
}

TEST_F(DrillServiceTest, ScheduleLooksTenMinutesAfterStartThenDaily) {
  auto s = withFiles("sched", {file("a.txt", "alpha")});
  restore->contents["a.txt"] = "alpha";
  auto d = make();
  d->Start(bg);
  // The loop must be asleep on the fake clock before time is moved; an advance made earlier would
  // not count towards its ten minutes.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(9min);
  // At nine minutes the loop is still asleep, so the empty list below is no matter of timing.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_TRUE(d->ListRecords(bg, 0).empty());
  clock->Advance(1min);
  // The drill runs on the service's own thread, hence a wait in real time although the clock is
  // fake.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return d->ListRecords(bg, 0).size() == 1; }, 10s, 5ms));
  EXPECT_EQ(d->ListRecords(bg, 0)[0].Trigger, "monthly");
  d->Stop();
  // A second Stop must be harmless.
  d->Stop();
}

TEST_F(DrillServiceTest, RecordCapAndLimits) {
  std::vector<DrillRecord> old(200);
  for (size_t i = 0; i < old.size(); ++i) {
    old[i].ID = "old" + std::to_string(i);
    old[i].SourceID = 7777;
    old[i].Trigger = "manual";
  }
  // Fills the list to its cap through the same key and encoding the service uses. The new record
  // then goes in front and "old199" drops off the end.
  ASSERT_TRUE(configs->Set(bg, kDrillRecordsKey, EncodeDrillRecords(old)).ok());
  auto s = withFiles("cap", {file("a.txt", "alpha")});
  restore->contents["a.txt"] = "alpha";
  auto d = make();
  ASSERT_TRUE(d->RunDrill(bg, s.ID, "manual").ok());
  auto list = d->ListRecords(bg, 0);
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list[0].SourceID, s.ID);
  EXPECT_EQ(list[199].ID, "old198");
  // Zero, a negative limit and one above the stored count all give the whole list.
  for (int64_t limit : {int64_t{0}, int64_t{-1}, int64_t{500}}) EXPECT_EQ(d->ListRecords(bg, limit).size(), 200u);
  EXPECT_EQ(d->ListRecords(bg, 3).size(), 3u);
  // "old0" is the first of the 200 equal-sourced records: the place in the list decides which is
  // the last drill.
  EXPECT_EQ(d->LastDrillPerSource(bg).at(7777).ID, "old0");

  base::testing::CaptureLog log;
  // Text that does not parse reads as an empty list with one log line, not as an error.
  ASSERT_TRUE(configs->Set(bg, kDrillRecordsKey, "{broken").ok());
  EXPECT_TRUE(d->ListRecords(bg, 0).empty());
  EXPECT_EQ(log.Count("drill records corrupted, rebuilding"), 1u);
}

}  // namespace
}  // namespace tarnel::safety
