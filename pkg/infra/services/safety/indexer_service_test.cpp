/*
 * Runs the indexer against real SQLite repositories and a real data directory, with the clock
 * faked so that its ticks come only when a test advances it. A test writes hand-off files through
 * `handoff`, starts a service from `make`, and polls in real time until a file turns up in
 * `indexed`. The fixture owns the database, bus, preview cache and clock, so two services made in
 * one test see the same state, as after a restart. Where a test moves the clock, it first waits
 * for the loop to be asleep.
 */
#include "pkg/infra/services/safety/indexer_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/testing/testing.h"
#include "pkg/domain/snapshot/unimplemented.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/snapshot_target_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace tarnel::safety {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The SQL store that refuses the snapshot records of one time.
class refusingRepo final : public snapshot::UnimplementedSnapshotRepo {
 public:
  refusingRepo(std::shared_ptr<snapshot::SnapshotRepo> inner, int64_t refused)
      : inner_(std::move(inner)), refused_(refused) {}
  base::Status Create(const base::Context& ctx, snapshot::Snapshot* s) override {
    // The match is on the timestamp alone, whatever the source. With 1'000'000 refused, a hand-off
    // at 2'000'000 still reaches SQLite, so each file in a test needs a time of its own.
    if (s->Timestamp == refused_) return base::Errorf("disk I/O error");
    return inner_->Create(ctx, s);
  }
  base::Status CreateTarget(const base::Context& ctx, const snapshot::SnapshotTarget& t) override {
    return inner_->CreateTarget(ctx, t);
  }

 private:
  std::shared_ptr<snapshot::SnapshotRepo> inner_;
  int64_t refused_;
};

class IndexerServiceTest : public ::testing::Test {
 protected:
  // Two sources are created so that one file can fail or wait while the other goes through. The ID
  // is read back from `s` after `Create` and is what the tests pass to `handoff`.
  void SetUp() override {
    ASSERT_TRUE(db.db);
    data = (db.dir.path() / "data").string();
    fs::create_directories(data);
    for (const char* name : {"one", "two"}) {
      source::Source s;
      s.Path = std::string("/src/") + name;
      s.Name = name;
      ASSERT_TRUE(sources->Create(bg, &s).ok());
      ids.push_back(s.ID);
    }
  }
  // Passing nullptr as `repo` gives a service without a store; the other dependencies stay those
  // of the fixture. NotifyCapacity keeps its default of 1.
  std::shared_ptr<indexerService> make(std::shared_ptr<snapshot::SnapshotRepo> repo) {
    IndexerServiceDeps d;
    d.DataDir = data;
    d.SourceRepo = sources;
    d.SnapshotRepo = std::move(repo);
    d.Events = bus;
    d.Preview = preview;
    d.Clock = clock;
    return NewIndexerService(std::move(d));
  }
  // Writes a manifest with one target, /r/a, and returns the bare file name that `pending` and
  // `indexed` take. The write is checked with EXPECT because ASSERT needs a function returning
  // void.
  std::string handoff(int64_t source, int64_t t) {
    IndexerManifest m;
    m.SourceID = source;
    m.SnapshotTime = t;
    m.RepoPaths = {"/r/a"};
    m.SnapshotMeta.FileCount = 3;
    m.SnapshotMeta.TargetRepos = {{"/r/a", "complete", 3, 30, 1, 0, 3, 0, 30, ""}};
    EXPECT_TRUE(WriteManifest(data, m).ok());
    return ManifestFileName(source, t);
  }
  bool indexed(const std::string& name) { return fs::exists(fs::path(data) / "indexed" / name); }
  bool pending(const std::string& name) { return fs::exists(fs::path(data) / "pending" / name); }
  // Asks the fixture's own repository, even when the service under test was given another one or
  // none. A failed query reads as not stored.
  bool stored(int64_t source, int64_t t) { return snapshots->ExistsByTime(bg, source, t).value_or(false); }

  const base::Context bg = base::Context::Background();
  // Must stay declared before the repositories: members are initialised in declaration order, and
  // their initialisers use `db.db`.
  services::testing::TestDB db;
  std::string data;
  std::shared_ptr<source::SourceRepo> sources = sqlite::NewSourceRepo(db.db);
  std::shared_ptr<snapshot::SnapshotRepo> snapshots = sqlite::NewSnapshotRepo(db.db);
  std::shared_ptr<snapshot::SnapshotTargetRepo> targets = sqlite::NewSnapshotTargetRepo(db.db);
  std::shared_ptr<event::EventBus> bus = event::NewBus();
  std::shared_ptr<PreviewCache> preview = std::make_shared<PreviewCache>();
  // On the wall clock's time: the clean-ups compare it with file times.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::Now());
  std::vector<int64_t> ids;
};

TEST_F(IndexerServiceTest, CrashRecoveryIndexesBeforeTheFirstTick) {
  const auto a = handoff(ids[0], 1'000'000), b = handoff(ids[1], 2'000'000);
  // Subscribed before Start, so that the events of the first files cannot be missed.
  auto changed = *bus->Subscribe(event::kSourceChanged);
  base::testing::CaptureLog log;
  auto idx = make(snapshots);
  idx->Start(bg);
  // The fake clock is not moved here, so the files are indexed without any 30 s tick.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return indexed(a) && indexed(b); }, 10s, 5ms));
  EXPECT_EQ(log.Count("crash recovery: found pending manifests"), 1u);
  EXPECT_TRUE(stored(ids[0], 1'000'000));
  EXPECT_TRUE(stored(ids[1], 2'000'000));
  auto t = targets->ListBySnapshot(bg, ids[0], 1'000'000);
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(t->size(), 1u);
  EXPECT_EQ((*t)[0].ManifestPath,
            ".tarnel-backup/manifests/" + std::to_string(ids[0]) + "/1_" + std::to_string(ids[0]) + ".json.zst");
  EXPECT_FALSE(preview->HasPreviewSnapshot(ids[0], ""));
  auto ev = changed->ReceiveFor(5s);
  ASSERT_TRUE(ev);
  // The first event received belongs to the first source, which also pins the order in which the
  // two files are handled.
  EXPECT_EQ(std::any_cast<event::SourceChangedEvent>(*ev).SourceID, ids[0]);

  // The same file again changes no record and is announced again.
  fs::rename(fs::path(data) / "indexed" / a, fs::path(data) / "pending" / a);
  // The rename has already emptied the place in `indexed`, so the wait below can succeed only if
  // the service moves the file again. The clock stands still, hence the explicit Notify.
  idx->Notify();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return indexed(a); }, 10s, 5ms));
  EXPECT_EQ(snapshots->Count(bg, ids[0]).value(), 1);
  idx->Stop();
  // The second Stop must do nothing more, which the single "stopped" line below confirms.
  idx->Stop();
  EXPECT_EQ(log.Count("indexer service stopped"), 1u);
}

TEST_F(IndexerServiceTest, TwoNotifiesBeforeTheLoopWakesMakeOnePass) {
  auto idx = make(snapshots);
  idx->Notify();
  idx->Notify();
  idx->Start(bg);
  // Once the loop sleeps, it has taken the wake-ups queued before Start. Time has not moved, so no
  // periodic pass can add to the count.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(idx->Passes(), 1);
  idx->Stop();
}

TEST_F(IndexerServiceTest, RefusedRecordStaysPendingAndTheOthersGoOn) {
  const auto bad = handoff(ids[0], 1'000'000), good = handoff(ids[1], 2'000'000);
  base::testing::CaptureLog log;
  auto idx = make(std::make_shared<refusingRepo>(snapshots, 1'000'000));
  idx->Start(bg);
  // The checks that follow rely on the refused file being tried before the good one: when the good
  // file has moved, the failure must already be logged.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return indexed(good); }, 10s, 5ms));
  EXPECT_TRUE(pending(bad));
  EXPECT_EQ(log.Count("phase0 failed, manifest left pending for retry"), 1u);
  EXPECT_TRUE(preview->HasPreviewSnapshot(ids[0], "/r/a")) << "the unrecorded snapshot stays in the preview";
  // Every 30 s the file is tried again.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(30s);
  // The count of 2 is the first attempt plus the retry after 30 s.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return log.Count("phase0 failed") == 2; }, 10s, 5ms));
  EXPECT_TRUE(pending(bad));
  idx->Stop();
}

TEST_F(IndexerServiceTest, HandoffOfADeletedSourceIsSetAside) {
  // SetUp creates two sources, and 9999 is meant to match neither of them. Set aside means moved
  // to `indexed`, so that the file is not tried again at each pass.
  const auto orphan = handoff(9999, 1'000'000);
  base::testing::CaptureLog log;
  auto idx = make(snapshots);
  idx->Start(bg);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return indexed(orphan); }, 10s, 5ms));
  EXPECT_EQ(log.Count("hand-off of a deleted source, set aside"), 1u);
  EXPECT_EQ(log.Count("phase0 failed"), 0u);
  EXPECT_FALSE(preview->HasPreviewSnapshot(9999, ""));
  idx->Stop();
}

TEST_F(IndexerServiceTest, WithoutAStoreFilesAreMovedAndAnnounced) {
  const auto a = handoff(ids[0], 1'000'000);
  auto changed = *bus->Subscribe(event::kSourceChanged);
  auto idx = make(nullptr);
  idx->Start(bg);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return indexed(a); }, 10s, 5ms));
  EXPECT_FALSE(stored(ids[0], 1'000'000));
  EXPECT_TRUE(changed->ReceiveFor(5s));
  idx->Stop();
}

TEST_F(IndexerServiceTest, QueriesWhileAFileIsIndexedAndStopBeforeTheNextFile) {
  const auto a = handoff(ids[0], 1'000'000), b = handoff(ids[1], 2'000'000);
  auto [ctx, cancel] = base::WithCancel(bg);
  auto idx = make(snapshots);
  EXPECT_EQ(idx->WaitRunning(ids[0]), nullptr);
  EXPECT_EQ(idx->Status(ids[0]), "complete");
  std::shared_ptr<base::Channel<bool>> seen;
  bool running = false, any = false;
  std::vector<int64_t> indexing;
  std::string status;
  // OnDone runs while its source still counts as running, so it can record what the queries answer
  // at that moment. It is set before Start, and the recorded values are read after Stop. The
  // init-capture copies `cancel`, a structured binding, which lambdas could not capture by name
  // before C++20.
  idx->OnDone = [&, cancel = cancel](int64_t id) {
    running = idx->IsRunning(id);
    any = idx->IsAnyRunning();
    status = idx->Status(id);
    indexing = idx->GetIndexingSources();
    seen = idx->WaitRunning(id);
    cancel();  // the loop ends before the next file
  };
  idx->Start(ctx);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return indexed(a); }, 10s, 5ms));
  idx->Stop();
  EXPECT_TRUE(running);
  EXPECT_TRUE(any);
  EXPECT_EQ(status, "indexing");
  EXPECT_EQ(indexing, std::vector<int64_t>{ids[0]});
  ASSERT_NE(seen, nullptr);
  EXPECT_TRUE(seen->Closed()) << "closed when the file's indexing ended";
  EXPECT_EQ(idx->WaitRunning(ids[0]), nullptr);
  EXPECT_FALSE(idx->IsAnyRunning());
  EXPECT_TRUE(pending(b)) << "stopped before the next file";

  // A second service over the same data directory stands for the restarted process and finds the
  // file left pending.
  auto next = make(snapshots);
  next->Start(bg);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return indexed(b); }, 10s, 5ms)) << "indexed after the next start";
  next->Stop();
}

TEST_F(IndexerServiceTest, FirstCleanupTenMinutesAfterStart) {
  const fs::path old = fs::path(data) / "indexed" / "old.json";
  fs::create_directories(old.parent_path());
  std::ofstream(old) << "{}";
  // Only the file's times are set back two hours; the fake clock starts at the wall clock's time,
  // so the clean-up sees a file at least that old.
  base::Time t = base::Now().Add(-2h);
  struct timespec ts[2] = {{t.Unix(), 0}, {t.Unix(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), ts, 0), 0);
  auto idx = make(snapshots);
  idx->Start(bg);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  // The two steps add up to exactly ten minutes: nothing may be cleaned at 9:59, and one more
  // second must trigger the clean-up.
  clock->Advance(9min + 59s);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(idx->Cleanups(), 0);
  EXPECT_TRUE(fs::exists(old));
  clock->Advance(1s);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return idx->Cleanups() == 1; }, 10s, 5ms));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  idx->Stop();
  EXPECT_FALSE(fs::exists(old));
}

}  // namespace
}  // namespace tarnel::safety
