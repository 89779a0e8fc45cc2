// Applying retention, snapshot deletion, removal of a source's data and the
// pending removals, over real SQLite stores, two engine-written local
// repositories and the fake backend as the source's cloud repository.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/json.h"
#include "pkg/infra/retention/internal.h"
#include "pkg/infra/retention/testing/fixture.h"
#include "pkg/infra/services/config/delete_audit_service.h"
#include "pkg/infra/services/config/log_service.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/snapshot_target_repo.h"
#include "pkg/platform/process.h"

namespace tarnel::retention {
namespace {

namespace fs = std::filesystem;
using base::testing::bg;
using testing::ReadText;

// The slash makes the id a nested folder under both the manifests and the trash, while the
// registry object of the same id uses a flat name, d1_42.
constexpr const char* kCloudID = "d1/42";
constexpr int64_t kBase = 1'700'000'000;  // unix seconds of the oldest snapshot

// Pins whose listing can be made to fail.
class FailingPins : public snapshot::PinRepo {
 public:
  explicit FailingPins(std::shared_ptr<snapshot::PinRepo> inner) : inner_(std::move(inner)) {}
  base::Status Create(const base::Context& ctx, const snapshot::Pin& p) override { return inner_->Create(ctx, p); }
  base::Status Delete(const base::Context& ctx, int64_t s, const std::string& r, int64_t t) override {
    return inner_->Delete(ctx, s, r, t);
  }
  base::Status DeleteBySnapshotTimes(const base::Context& ctx, int64_t s, const std::vector<int64_t>& t) override {
    return inner_->DeleteBySnapshotTimes(ctx, s, t);
  }
  base::Result<std::vector<snapshot::Pin>> List(const base::Context& ctx, int64_t s, const std::string& r) override {
    // Fails before the wrapped repository is reached. The flag is read again on each call, so a
    // test can turn the failure on and off around a single operation of a service that already
    // exists.
    if (failList) return base::Error("pins table unreadable");
    return inner_->List(ctx, s, r);
  }
  base::Status UpdateNote(const base::Context& ctx, int64_t s, const std::string& r, int64_t t,
                          const std::string& n) override {
    return inner_->UpdateNote(ctx, s, r, t, n);
  }
  std::atomic<bool> failList{false};

 private:
  std::shared_ptr<snapshot::PinRepo> inner_;
};

// Ends the process when the first batch's pins are deleted: its rows and
// notes are gone, its manifests not yet moved, as after a crash.
class CrashingPins : public FailingPins {
 public:
  using FailingPins::FailingPins;
  // _exit skips destructors, exit handlers and stream flushing, so nothing gets a chance to tidy
  // up as a normal return would. The parent test checks for status 9 to tell this end from an
  // ordinary test failure, so the two values have to change together.
  base::Status DeleteBySnapshotTimes(const base::Context&, int64_t, const std::vector<int64_t>&) override {
    ::_exit(9);
  }
};

// Moves the clock on by each 10 ms pause the deletion takes and notes how
// many snapshot rows were left at each.
class PauseWatcher {
 public:
  PauseWatcher(std::shared_ptr<base::FakeClock> clock, std::function<int64_t()> rowsLeft)
      : clock_(std::move(clock)), rowsLeft_(std::move(rowsLeft)), thread_([this] { run(); }) {}
  // Raises the flag, then joins. The loop looks at the flag again after a wait of 20 ms finds no
  // sleeper, so the join does not hang when the deletion takes no further pause. The callback must
  // stay valid until the join is over, so a test declares the watcher after whatever the callback
  // captures.
  ~PauseWatcher() {
    stop_ = true;
    thread_.join();
  }
  // Returns a copy under the mutex, because the thread may still be running when a test asks.
  std::vector<int64_t> RowsAtPauses() {
    std::lock_guard lk(mu_);
    return rows_;
  }

 private:
  void run() {
    while (!stop_) {
      // Waits for a sleeper on the fake clock instead of sleeping a fixed time, so a count is
      // taken while the deletion is stopped between two batches. A timeout only leads back to the
      // stop check.
      if (!clock_->WaitForSleepers(1, std::chrono::milliseconds(20))) continue;
      {
        std::lock_guard lk(mu_);
        // The count must come before the clock moves. Once the clock advances, the deletion runs
        // on and the next batch could change the number being read.
        rows_.push_back(rowsLeft_());
      }
      // Has to cover the whole pause. With a smaller step the sleeper would still be waiting and
      // the same pause would be recorded twice.
      clock_->Advance(std::chrono::milliseconds(10));
    }
  }
  std::shared_ptr<base::FakeClock> clock_;
  std::function<int64_t()> rowsLeft_;
  std::mutex mu_;
  std::vector<int64_t> rows_;
  std::atomic<bool> stop_{false};
  // Declared last on purpose of order: members are initialised in declaration order, so the clock,
  // the callback, the mutex, the vector and the flag exist before run() starts using them.
  std::thread thread_;
};

// Joins a RetentionService to SQLite repositories on one database, two initialised local
// repositories and a fake cloud backend. Tests put state in through the repositories and
// AddSnapshot, run a service from Svc(), then compare rows, files, objects and pending removals.
// The suite names used below are aliases of this one class.
class ApplyFixture : public testing::RetentionFixture {
 protected:
  void SetUp() override {
    // The base goes first, since the lines below build on what is inherited from it: the database,
    // the pins and the backend factory.
    RetentionFixture::SetUp();
    snaps = sqlite::NewSnapshotRepo(tdb.db);
    targets = sqlite::NewSnapshotTargetRepo(tdb.db);
    logs = services::NewLogService(tdb.db);
    audit = services::NewDeleteAuditService(tdb.db);
    // Wraps the same store the tests write to. A pin created through `pins` is therefore seen by
    // the service, which reads through the wrapper.
    failingPins = std::make_shared<FailingPins>(pins);
    r1 = (tdb.dir.path() / "r1").string();
    r2 = (tdb.dir.path() / "r2").string();
    for (const auto& r : {r1, r2}) ASSERT_TRUE(ombrel::simple::InitRepo(r, testing::kOwnDevice).ok());
    // Gives back the remote path used as a repository path and fills in backendID, under which the
    // directives for this backend are looked up later.
    cloud = AddBackend("b1", "c", &backendID);
    backend = factory->BackendFor("b1", "c");
  }
  // The run log test closes the service itself before listing, so here Close may be a second call
  // and has to tolerate that.
  void TearDown() override { logs->Close(); }

  // Builds a new struct on each call, so a test can swap or clear one dependency for one service
  // without affecting the next. The objects behind the pointers are shared, which is why a flag
  // set on failingPins reaches services built earlier too.
  ServiceDeps FullDeps() {
    ServiceDeps d = Deps();
    d.snapshotRepo = snaps;
    d.snapshotTargetRepo = targets;
    d.pinRepo = failingPins;
    d.logService = logs;
    return d;
  }
  // The audit service is handed over after construction, not through the dependencies. Services
  // made here share the database and the data directory, so a second one sees what the first left
  // behind, as after a restart.
  std::shared_ptr<RetentionService> Svc(ServiceDeps d) {
    auto s = std::make_shared<RetentionService>(bg, std::move(d));
    s->SetAuditService(audit);
    return s;
  }
  std::shared_ptr<RetentionService> Svc() { return Svc(FullDeps()); }

  // Rows, pins and notes are keyed by microseconds while manifest names carry whole seconds:
  // 1700000000 becomes 1700000000000000. Mixing the two units would make lookups miss without an
  // error.
  static int64_t Micros(int64_t secs) { return secs * 1'000'000; }
  std::string Meta(const std::string& repo) { return ombrel::simple::MetaDir(repo); }
  // For kBase this gives 1700000000_d1.json.zst. The d1 must match the device passed to
  // SaveManifest. A second manifest of the same second gets another name, so this helper finds
  // just the first.
  std::string LocalName(int64_t secs) { return std::to_string(secs) + "_d1.json.zst"; }
  std::string ManifestPath(const std::string& repo, int64_t secs) {
    return ombrel::simple::ManifestDirIn(Meta(repo), kCloudID) + "/" + LocalName(secs);
  }
  std::string TrashPath(const std::string& repo, int64_t secs) {
    return Meta(repo) + "/trash/" + kCloudID + "/" + LocalName(secs);
  }
  // ManifestDirKey is a key prefix that takes the name directly, whereas ManifestDirIn is a folder
  // path and needs a slash in between.
  std::string CloudKey(int64_t secs) { return ombrel::simple::ManifestDirKey(kCloudID) + LocalName(secs); }
  std::string CloudTrashKey(int64_t secs) {
    return ombrel::simple::TrashKeyPrefix() + kCloudID + "/" + LocalName(secs);
  }

  // A snapshot at unix second `secs`: its row, a target and an engine
  // written manifest in each repository.
  void AddSnapshot(int64_t src, int64_t secs, const std::vector<std::string>& repos) {
    snapshot::Snapshot s;
    s.SourceID = src;
    s.Timestamp = Micros(secs);
    s.Status = "complete";
    // The report test relies on this value and the next: its log lines say "files: 2", and two
    // deletions of 10 new bytes give an estimate of 20 bytes freed.
    s.FileCount = 2;
    s.NewBytes = 10;
    // A failed ASSERT leaves this helper but not the calling test, which then goes on with
    // incomplete data.
    ASSERT_TRUE(snaps->Create(bg, &s).ok());
    // Path of the one manifest the engine writes for this snapshot. Later repositories get its
    // bytes, so the copies are identical. With {r1, r2, cloud} the engine writes into r1, the file
    // is copied to r2 and its content is uploaded.
    std::string saved;
    for (const auto& r : repos) {
      snapshot::SnapshotTarget t;
      t.SourceID = src;
      t.RepoPath = r;
      t.SnapshotTime = Micros(secs);
      t.Status = "complete";
      ASSERT_TRUE(snaps->CreateTarget(bg, t).ok());
      if (repository::IsRemotePath(r)) {
        // With a cloud path first there is no local file to upload yet, so one is written to a
        // scratch folder outside both repositories, where it does not disturb their file counts.
        if (saved.empty()) saved = SaveManifest((tdb.dir.path() / "scratch").string(), kCloudID, "d1", secs);
        backend->SetObject(CloudKey(secs), ReadText(saved));
      } else if (saved.empty()) {
        saved = SaveManifest(Meta(r), kCloudID, "d1", secs);
      } else {
        // copy_file does not create parent folders, and the source's manifest folder may not exist
        // yet in this repository.
        fs::create_directories(fs::path(ManifestPath(r, secs)).parent_path());
        fs::copy_file(saved, ManifestPath(r, secs), fs::copy_options::overwrite_existing);
      }
    }
  }
  // Also called from the PauseWatcher thread while Apply is running on the test's own thread.
  int64_t Rows(int64_t src) { return *snaps->Count(bg, src); }
  int64_t CountFiles(const std::string& dir) {
    // directory_iterator throws on a folder that does not exist. A trash folder that was not
    // created counts as empty, which the tests of refused deletions depend on.
    if (!fs::exists(dir)) return 0;
    int64_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().string().ends_with(".json.zst");
    return n;
  }
  int64_t CountKeys(const std::string& prefix) {
    int64_t n = 0;
    // The suffix check leaves out side files such as a name ending in .json.zst.sha256, while
    // names ending in .alive.json.zst are counted.
    for (const auto& k : backend->Keys()) n += k.starts_with(prefix) && k.ends_with(".json.zst");
    return n;
  }
  // Reads the recorded removals through the given service. A failed read marks the test as failed
  // and yields an empty list, so callers can go on without touching an error result.
  std::vector<pendingRemoval> Pending(RetentionService& svc) {
    auto p = svc.loadPendingRemovals();
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : std::vector<pendingRemoval>{};
  }

  std::shared_ptr<snapshot::SnapshotRepo> snaps;
  std::shared_ptr<snapshot::SnapshotTargetRepo> targets;
  std::shared_ptr<services::logService> logs;
  std::shared_ptr<services::deleteAuditService> audit;
  std::shared_ptr<FailingPins> failingPins;
  std::string r1, r2, cloud;
  // The directives are stored per backend, under this number written as text.
  int64_t backendID = 0;
  // The member named cloud does not get in the way here: a name in front of :: is looked up among
  // namespaces and types only.
  std::shared_ptr<cloud::testing::FakeBackend> backend;
};

// A bare target row with neither a snapshot row nor a manifest, which is what the orphan target
// test needs.
snapshot::SnapshotTarget Target(int64_t src, const std::string& repo, int64_t time) {
  snapshot::SnapshotTarget t;
  t.SourceID = src;
  t.RepoPath = repo;
  t.SnapshotTime = time;
  t.Status = "complete";
  return t;
}

const std::string kKeepLast2 = R"({"keep_last":2})";
const std::string kKeepLast1 = R"({"keep_last":1})";

using RetentionApplyDoneWhen = ApplyFixture;
using RetentionApply = ApplyFixture;

// Snapshots 248 and 249 stay through keep_last, 10, 20 and 30 through pins, 40 and 50 through
// notes. That makes 7 kept and 243 removed, in batches of 100, 100 and 43. Protection belongs to
// the time, not the copy: the pins name r1 and the notes r2, yet the copies in the other
// repositories stay too.
TEST_F(RetentionApplyDoneWhen, ApplyBatchesAndProtections) {
  const int64_t src = AddSource(kCloudID, {r1, r2, cloud});
  for (int i = 0; i < 250; ++i) AddSnapshot(src, kBase + i, {r1, r2, cloud});
  // Old snapshots protected: three pinned, two with a generated note.
  for (int i : {10, 20, 30}) ASSERT_TRUE(pins->Create(bg, {src, r1, Micros(kBase + i), "keep", 0}).ok());
  for (int i : {40, 50}) {
    snapshot::SnapshotNote n;
    n.SourceID = src;
    n.RepoPath = r2;
    n.SnapshotTime = Micros(kBase + i);
    n.Content = "summary";
    // The source is what protects the snapshot. The policy keeps a time for a generated note and
    // reports it with the reason ai_note.
    n.Source = "ai";
    ASSERT_TRUE(notes->Create(bg, &n).ok());
  }
  auto svc = Svc();
  // Must exist before Apply starts. The pauses between batches sleep on the fake clock, which
  // needs someone to move it on, or Apply would not return.
  PauseWatcher pauses(clock, [&] { return Rows(src); });
  auto res = svc->Apply(bg, src, "custom", kKeepLast2, false);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->SnapshotsRemoved, 243);
  EXPECT_EQ(res->SnapshotsKept, 7);
  EXPECT_EQ(res->DeletedSnapshots.size(), 243u);
  EXPECT_EQ(res->KeptSnapshots.size(), 7u);
  EXPECT_EQ(Rows(src), 7);
  // Newest first, 100 at a time: 150 rows are left at the first pause, 50
  // at the second, and no pause follows the last batch.
  EXPECT_EQ(pauses.RowsAtPauses(), (std::vector<int64_t>{150, 50}));
  for (const auto& r : {r1, r2}) {
    // Manifests are moved, not erased: the 243 in the trash and the 7 still in place add up to the
    // 250 saved in this repository.
    EXPECT_EQ(CountFiles(Meta(r) + "/trash/" + kCloudID), 243) << r;
    EXPECT_EQ(CountFiles(ombrel::simple::ManifestDirIn(Meta(r), kCloudID)), 7) << r;
    EXPECT_TRUE(svc->hasPendingGC(r, src)) << r;
  }
  EXPECT_EQ(CountKeys(ombrel::simple::TrashKeyPrefix() + kCloudID + "/"), 243);
  EXPECT_EQ(CountKeys(ombrel::simple::ManifestDirKey(kCloudID)), 7);
  // Local repositories get a marker file to show that garbage collection is due; the cloud backend
  // gets a directive with one entry per removed snapshot instead.
  auto d = svc->loadLocalGCDirectives(std::to_string(backendID));
  ASSERT_TRUE(d.ok() && d->has_value());
  ASSERT_EQ((*d)->Entries.size(), 243u);
  for (size_t i = 1; i < (*d)->Entries.size(); ++i) {
    EXPECT_GT((*d)->Entries[i - 1].SnapshotTime, (*d)->Entries[i].SnapshotTime) << "newest first";
  }
  // The removals are recorded before the rows go and struck off once the manifests have moved, so
  // a complete run leaves none.
  EXPECT_TRUE(Pending(*svc).empty());
  for (int i : {10, 20, 30, 40, 50, 248, 249}) EXPECT_TRUE(*snaps->ExistsByTime(bg, src, Micros(kBase + i))) << i;
}

TEST_F(RetentionApplyDoneWhen, FailedReadsDeleteNothing) {
  const int64_t src = AddSource(kCloudID, {r1, cloud});
  for (int i = 0; i < 5; ++i) AddSnapshot(src, kBase + i, {r1, cloud});
  // Looks at each kind of state a deletion touches: rows, targets, manifests and trash in r1,
  // cloud objects, the garbage collection marker and the pending list. A run that fails part way
  // through would show up in at least one of them.
  auto nothingChanged = [&](RetentionService& svc) {
    EXPECT_EQ(Rows(src), 5);
    EXPECT_EQ(*targets->CountByRepo(bg, src, r1), 5);
    EXPECT_EQ(CountFiles(ombrel::simple::ManifestDirIn(Meta(r1), kCloudID)), 5);
    EXPECT_EQ(CountFiles(Meta(r1) + "/trash/" + kCloudID), 0);
    EXPECT_EQ(CountKeys(ombrel::simple::ManifestDirKey(kCloudID)), 5);
    EXPECT_FALSE(svc.hasPendingGC(r1, src));
    EXPECT_TRUE(Pending(svc).empty());
  };
  {
    failingPins->failList = true;
    auto svc = Svc();
    auto res = svc->Apply(bg, src, "custom", kKeepLast1, false);
    ASSERT_FALSE(res.ok());
    EXPECT_NE(res.error().message().find("pins table unreadable"), std::string::npos) << res.error().message();
    nothingChanged(*svc);
    // The wrapper is shared by services built from FullDeps, so the failure has to be switched off
    // again before the next block.
    failingPins->failList = false;
  }
  {
    // The paths are read once pins and notes are known; that read fails.
    auto fake = std::make_shared<source::testing::FakeSourceRepo>();
    source::Source s;
    s.Name = kCloudID;
    s.CloudID = kCloudID;
    s.Path = "/home/u/docs";
    s.Enabled = true;
    ASSERT_TRUE(fake->Create(bg, &s).ok());
    // Rows in SQLite are keyed by the id the real repository gave out. The fake has to arrive at
    // the same number, or Apply would look at a source without snapshots and prove nothing.
    ASSERT_EQ(s.ID, src);
    fake->failPaths.insert(src);
    ServiceDeps d = FullDeps();
    d.sourceRepo = fake;
    // Apply accepts a null pin repository and goes on without pins, so the error that comes back
    // is the one from the path read.
    d.pinRepo = nullptr;
    auto svc = Svc(std::move(d));
    auto res = svc->Apply(bg, src, "custom", kKeepLast1, false);
    ASSERT_FALSE(res.ok());
    // rfind with position 0 can match only at the start, so this tests for a prefix. The same form
    // is used for other messages below.
    EXPECT_EQ(res.error().message().rfind("get repo paths for source " + std::to_string(src), 0), 0u)
        << res.error().message();
    nothingChanged(*svc);
  }
}

TEST_F(RetentionApplyDoneWhen, OneRepositoryDeletionKeepsOtherCopies) {
  const int64_t src = AddSource(kCloudID, {r1, r2});
  const int64_t t = kBase, other = kBase + 60;
  AddSnapshot(src, t, {r1, r2});
  AddSnapshot(src, other, {r1, r2});
  snapshot::SnapshotNote n;
  n.SourceID = src;
  n.RepoPath = r1;
  n.SnapshotTime = Micros(t);
  // No source is set, so this is not a generated note. DeleteSnapshots honours pins, and the note
  // does not stop it from removing either copy.
  n.Content = "before the upgrade";
  ASSERT_TRUE(notes->Create(bg, &n).ok());
  auto svc = Svc();

  auto first = svc->DeleteSnapshots(bg, src, r1, {Micros(t)});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, 1) << "one time left R1";
  EXPECT_TRUE(fs::exists(TrashPath(r1, t)));
  EXPECT_FALSE(fs::exists(ManifestPath(r1, t)));
  // The row stands for the snapshot across repositories. It stays as long as one target is left,
  // here the one in r2.
  EXPECT_TRUE(*snaps->ExistsByTime(bg, src, Micros(t)));
  EXPECT_TRUE(fs::exists(ManifestPath(r2, t)));
  auto left = targets->ListBySnapshot(bg, src, Micros(t));
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  // The note was written for r1, whose copy has just gone, yet it stays: notes go along with the
  // snapshot row, not with a single copy.
  EXPECT_EQ(notes->List(bg, src)->size(), 1u);
  EXPECT_TRUE(svc->hasPendingGC(r1, src));
  EXPECT_FALSE(svc->hasPendingGC(r2, src));

  // This removes the last target, so the row and the note written for r1 go as well, although the
  // call names r2.
  auto second = svc->DeleteSnapshots(bg, src, r2, {Micros(t)});
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second, 1);
  EXPECT_FALSE(*snaps->ExistsByTime(bg, src, Micros(t)));
  EXPECT_TRUE(notes->List(bg, src)->empty());
  EXPECT_TRUE(fs::exists(TrashPath(r2, t)));
  EXPECT_TRUE(*snaps->ExistsByTime(bg, src, Micros(other)));
}

TEST_F(RetentionApplyDoneWhen, SourceDataRemovalGuards) {
  const std::string meta = Meta(r1);
  // Two sources of the same device share the repository. The second is the neighbour that must
  // come through the removal of the first untouched. No source row is added, since this removal
  // works from the cloud id alone.
  for (const char* id : {"d1/42", "d1/43"}) {
    SaveManifest(meta, id, "d1", kBase);
    SaveManifest(meta, id, "d1", kBase + 1);
    SaveRegistry(meta, id, testing::kHost);
  }
  auto all = [&] {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(meta)) {
      if (e.is_regular_file()) files.push_back(e.path().string());
    }
    // Directory iteration has no defined order, so the paths are sorted to make two listings
    // comparable. Paths are compared, not contents.
    std::sort(files.begin(), files.end());
    return files;
  };
  const auto before = all();
  auto svc = Svc();
  // Each of these would reach beyond one source if used as a folder: "../x" climbs out of the
  // manifests, "d1" holds both d1/42 and d1/43, and an empty id names the manifests folder itself.
  // They have to be refused before a file is touched.
  for (const char* bad : {"../x", "d1", ""}) {
    auto n = svc->DeleteSourceDataByCloudID(bg, r1, bad);
    ASSERT_FALSE(n.ok()) << bad;
    EXPECT_EQ(n.error().message().rfind("invalid cloud id", 0), 0u) << n.error().message();
    EXPECT_EQ(all(), before) << bad;
  }
  ASSERT_TRUE(svc->SetRansomwareLock(bg, true).ok());
  auto locked = svc->DeleteSourceDataByCloudID(bg, r1, "d1/42");
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().message(), "delete blocked: ransomware lock is active");
  EXPECT_EQ(all(), before);
  ASSERT_TRUE(svc->SetRansomwareLock(bg, false).ok());

  auto n = svc->DeleteSourceDataByCloudID(bg, r1, "d1/42");
  ASSERT_TRUE(n.ok()) << n.error().message();
  // Counts the two manifests. The registry file goes too but is not part of the number.
  EXPECT_EQ(*n, 2);
  EXPECT_FALSE(fs::exists(ombrel::simple::ManifestDirIn(meta, "d1/42")));
  EXPECT_FALSE(fs::exists(ombrel::simple::SourceRegistryPath(meta, "d1/42")));
  EXPECT_EQ(CountFiles(ombrel::simple::ManifestDirIn(meta, "d1/43")), 2);
  EXPECT_TRUE(fs::exists(ombrel::simple::SourceRegistryPath(meta, "d1/43")));
}

TEST_F(RetentionApplyDoneWhen, FailedRemovalIsRetried) {
  const int64_t src = AddSource(kCloudID, {r1, cloud});
  for (int i = 0; i < 3; ++i) AddSnapshot(src, kBase + i, {r1, cloud});
  // With keep_last 1 the times kBase and kBase + 1 go. The failure is tied to one key, so the
  // other cloud object and both copies in r1 still move.
  backend->Fail("delete", CloudKey(kBase), "connection reset");
  auto svc = Svc();
  auto res = svc->Apply(bg, src, "custom", kKeepLast1, false);
  ASSERT_TRUE(res.ok()) << res.error().message();
  // The rows decide the count. A manifest that could not be moved does not make the run fail; it
  // stays on record as pending.
  EXPECT_EQ(res->SnapshotsRemoved, 2);
  EXPECT_TRUE(backend->Object(CloudKey(kBase))) << "its delete failed";
  EXPECT_FALSE(backend->Object(CloudKey(kBase + 1)));
  auto pending = Pending(*svc);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].repoPath, cloud);
  EXPECT_EQ(pending[0].sourceID, src);
  EXPECT_EQ(pending[0].snapshotTime, Micros(kBase));
  // The failed try during the run itself is the first attempt, and its error text is kept beside
  // it.
  EXPECT_EQ(pending[0].attempts, 1);
  EXPECT_NE(pending[0].lastError.find("connection reset"), std::string::npos);

  backend->ClearFailures();
  // A new service stands in for a later run. It knows of the failed removal only from what the
  // first one stored, and the first then sees the emptied list, so neither relies on a copy in
  // memory.
  auto again = Svc()->Apply(bg, src, "custom", kKeepLast1, false);
  ASSERT_TRUE(again.ok()) << again.error().message();
  // Finishing an old removal is not a new deletion: the row was counted in the run that took it
  // away.
  EXPECT_EQ(again->SnapshotsRemoved, 0);
  EXPECT_FALSE(backend->Object(CloudKey(kBase)));
  EXPECT_TRUE(backend->Object(CloudTrashKey(kBase)));
  EXPECT_TRUE(Pending(*svc).empty());
}

// --- Apply ---

TEST_F(RetentionApply, ReportRunLogAndAuditMatchADryRun) {
  // By index, 5 and 4 are kept by keep_last, 3 is deleted, 2 has a generated note, 1 is pinned and
  // 0 is deleted. Kept and deleted times alternate, so the order of both lists is put to the test.
  const int64_t src = AddSource(kCloudID, {r1});
  for (int i = 0; i < 6; ++i) AddSnapshot(src, kBase + i * 3600, {r1});
  ASSERT_TRUE(pins->Create(bg, {src, r1, Micros(kBase + 3600), "", 0}).ok());
  snapshot::SnapshotNote n;
  n.SourceID = src;
  n.RepoPath = r1;
  n.SnapshotTime = Micros(kBase + 2 * 3600);
  // The content stays empty: the source "ai" is enough to protect the time.
  n.Source = "ai";
  ASSERT_TRUE(notes->Create(bg, &n).ok());
  auto svc = Svc();
  // Has to come before the real run, which removes the rows the two results are compared on.
  auto dry = svc->Apply(bg, src, "custom", kKeepLast2, true);
  ASSERT_TRUE(dry.ok()) << dry.error().message();
  EXPECT_EQ(Rows(src), 6) << "a dry run deletes nothing";
  EXPECT_FALSE(svc->hasPendingGC(r1, src));
  auto real = svc->Apply(bg, src, "custom", kKeepLast2, false);
  ASSERT_TRUE(real.ok()) << real.error().message();
  EXPECT_EQ(dry->SnapshotsRemoved, real->SnapshotsRemoved);
  EXPECT_EQ(dry->SnapshotsKept, real->SnapshotsKept);
  EXPECT_EQ(dry->DeletedSnapshots, real->DeletedSnapshots);
  EXPECT_EQ(dry->KeptSnapshots, real->KeptSnapshots);
  EXPECT_TRUE(dry->DryRun);
  EXPECT_FALSE(real->DryRun);
  // Newest first: two kept by keep_last, the AI-noted and the pinned one,
  // then the two oldest deleted.
  using ::tarnel::retention::internal::SnapshotStamp;
  ASSERT_EQ(real->KeptSnapshots.size(), 4u);
  EXPECT_EQ(real->KeptSnapshots[2].Reason, "ai_note[" + SnapshotStamp(Micros(kBase + 2 * 3600)) + "]");
  EXPECT_EQ(real->KeptSnapshots[3].Reason, "pinned[" + SnapshotStamp(Micros(kBase + 3600)) + "]");
  EXPECT_EQ(real->KeptSnapshots[0].Reason.rfind("keep_last(2)[", 0), 0u) << real->KeptSnapshots[0].Reason;
  ASSERT_EQ(real->DeletedSnapshots.size(), 2u);
  const int64_t t3 = Micros(kBase + 3 * 3600), t0 = Micros(kBase);
  EXPECT_EQ(real->DeletedSnapshots[0].SnapshotTime, t3);
  EXPECT_EQ(real->DeletedSnapshots[0].Reason, "retention_expired[" + SnapshotStamp(t3) + "]");
  EXPECT_EQ(real->DeletedSnapshots[0].FileCount, 2);
  EXPECT_EQ(Rows(src), 4);
  EXPECT_EQ(real->EstimatedBytesFreed, 20);

  logs->Close();
  config::ListLogOptions o;
  o.SourceID = src;
  auto page = logs->List(bg, o);
  ASSERT_TRUE(page.ok());
  std::vector<std::string> keys;
  std::string executed, stats;
  for (const auto& e : page->Items) {
    keys.push_back(e.MessageKey);
    if (e.MessageKey == "retention.executed") executed = e.Message;
    if (e.MessageKey == "retention.reason_stats") stats = e.Message;
  }
  // Both runs have finished by now, so a single entry means that the real one alone was logged.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "retention.executed"), 1) << "the dry run writes no run log";
  EXPECT_EQ(executed, "source=" + std::string(kCloudID) + ", deleted=2, kept=4\n" + SnapshotStamp(t3) +
                          " -- reason: retention_expired[" + SnapshotStamp(t3) + "], files: 2\n" + SnapshotStamp(t0) +
                          " -- reason: retention_expired[" + SnapshotStamp(t0) + "], files: 2");
  // The counts add up to the number kept: 1 + 1 + 2 = 4.
  EXPECT_EQ(stats, "source=" + std::string(kCloudID) + ", kept=4, pinned: 1, ai_note: 1, keep_last(2): 2");

  config::DeleteAuditListOptions ao;
  ao.SourceID = src;
  auto audits = audit->ListAuditLogs(bg, ao);
  ASSERT_TRUE(audits.ok());
  // Unlike the run log, the audit trail also records a dry run, with the same action, reason and
  // details as the real one.
  ASSERT_EQ(audits->Items.size(), 2u) << "the dry run's entry and the real one";
  for (const auto& a : audits->Items) {
    // Retention covers the repositories of a source together, so the entry carries a label made
    // from the source id in place of a path.
    EXPECT_EQ(a.RepoPath, "source-" + std::to_string(src));
    EXPECT_EQ(a.Action, "retention");
    EXPECT_EQ(a.Reason, "retention_policy_custom");
    EXPECT_EQ(a.BlobsAffected, 2);
    EXPECT_EQ(a.Details,
              "{\"policy\":\"custom\",\"snapshot_times\":[" + std::to_string(t3) + "," + std::to_string(t0) + "]}");
  }
}

// Snapshots of one second share a manifest name prefix: each time moves its
// own file, whether the two sit in one batch or on both sides of a batch
// boundary (where the next batch's files are chosen while this batch's
// move), and nothing is left failed or pending.
TEST_F(RetentionApply, SnapshotsOfOneSecondEachMoveTheirOwnManifest) {
  const int64_t src = AddSource(kCloudID, {r1});
  // 102 times newest first; the newest, kept alone by keep_last, has a
  // second of its own. Positions 1 and 2 share a second (the first and
  // second deletions, one batch), and so do positions 100 and 101 (the last
  // deletion of the first batch and the only one of the second).
  std::vector<int64_t> seconds;
  for (int i = 0; i < 102; ++i) seconds.push_back(kBase + 1000 - i);
  // Position 2 moves from kBase + 998 to kBase + 999, the second of position 1. Likewise position
  // 101 moves from kBase + 899 to kBase + 900, the second of position 100.
  seconds[2] = seconds[1];
  seconds[101] = seconds[100];
  int64_t offset = 0;
  // Recorded oldest first, as backups record them: the last one recorded
  // is the newest.
  for (auto it = seconds.rbegin(); it != seconds.rend(); ++it) {
    const int64_t secs = *it;
    snapshot::Snapshot s;
    s.SourceID = src;
    // Alternates between 1000 and 0 microseconds. Sharers of a second are neighbours in the list,
    // so one gets each value: position 2 is the 100th recorded and adds 0, position 1 the 101st
    // and adds 1000. The manifest name drops this difference, which is what makes the two files
    // hard to tell apart.
    s.Timestamp = Micros(secs) + (++offset % 2) * 1000;  // distinct times within the second
    s.Status = "complete";
    ASSERT_TRUE(snaps->Create(bg, &s).ok());
    snapshot::SnapshotTarget t;
    t.SourceID = src;
    t.RepoPath = r1;
    t.SnapshotTime = s.Timestamp;
    t.Status = "complete";
    ASSERT_TRUE(snaps->CreateTarget(bg, t).ok());
    SaveManifest(Meta(r1), kCloudID, "d1", secs);
  }
  const std::string dir = ombrel::simple::ManifestDirIn(Meta(r1), kCloudID);
  // Guards the setup: had the second manifest of a shared second overwritten the first, there
  // would be 100 files and the test would not cover its case.
  ASSERT_EQ(CountFiles(dir), 102);
  auto svc = Svc();
  PauseWatcher pauses(clock, [&] { return Rows(src); });
  auto res = svc->Apply(bg, src, "custom", kKeepLast1, false);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->SnapshotsRemoved, 101);
  // 102 rows less the first batch of 100 leaves 2, the one to be deleted next and the one kept.
  // The batch of one that follows is the last, so there is no second pause.
  EXPECT_EQ(pauses.RowsAtPauses(), (std::vector<int64_t>{2}));
  EXPECT_EQ(CountFiles(dir), 1);
  EXPECT_EQ(CountFiles(Meta(r1) + "/trash/" + kCloudID), 101);
  EXPECT_TRUE(fs::exists(ManifestPath(r1, seconds[0])));
  EXPECT_TRUE(Pending(*svc).empty());
}

TEST_F(RetentionApply, BusyRepositoryOrDeletionLockDeleteNothing) {
  const int64_t src = AddSource(kCloudID, {r1, r2});
  for (int i = 0; i < 3; ++i) AddSnapshot(src, kBase + i, {r1, r2});
  auto svc = Svc();
  // On success the result holds a function that releases the lock; it is called once the busy case
  // has been checked.
  auto held = locks->AcquireRepoOpLock(r2, "backup");
  ASSERT_TRUE(held.ok());
  auto res = svc->Apply(bg, src, "custom", kKeepLast1, false);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "repo r2 busy, cannot execute retention: repo r2 busy: backup in progress");
  EXPECT_EQ(Rows(src), 3);
  // The locks are taken one after another before anything is deleted. When r2 refuses, the lock
  // already held on r1 must be given back, or r1 would stay blocked for later backups.
  EXPECT_EQ(locks->Holder(r1), "") << "the lock taken on r1 is released";
  (*held)();

  ASSERT_TRUE(svc->SetRansomwareLock(bg, true).ok());
  // A dry run is refused as well, although it would delete nothing.
  for (bool dry : {true, false}) {
    auto locked = svc->Apply(bg, src, "custom", kKeepLast1, dry);
    ASSERT_FALSE(locked.ok());
    EXPECT_NE(locked.error().message().find("ransomware lock"), std::string::npos);
  }
  EXPECT_EQ(Rows(src), 3);
}

// --- Snapshot deletion ---

TEST_F(RetentionApply, DeleteSnapshotsHonoursPinsLocksAndCloudPaths) {
  const int64_t src = AddSource(kCloudID, {r1, cloud});
  for (int i = 0; i < 4; ++i) AddSnapshot(src, kBase + i, {r1, cloud});
  // The pin names the cloud copy, yet it also protects the time in r1 when a deletion covers all
  // repositories.
  ASSERT_TRUE(pins->Create(bg, {src, cloud, Micros(kBase + 1), "", 0}).ok());
  auto svc = Svc();

  ASSERT_TRUE(svc->SetRansomwareLock(bg, true).ok());
  // An empty list returns 0 before the deletion lock is looked at, so it succeeds even while
  // deletions are blocked.
  auto none = svc->DeleteSnapshots(bg, src, "", {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  auto locked = svc->DeleteSnapshots(bg, src, "", {Micros(kBase)});
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().message(), "delete blocked: ransomware lock is active");
  ASSERT_TRUE(svc->SetRansomwareLock(bg, false).ok());

  // An empty repository path means all repositories of the source. With its single time pinned
  // nothing is left to do, so no garbage collection marker is written.
  auto onlyPinned = svc->DeleteSnapshots(bg, src, "", {Micros(kBase + 1)});
  ASSERT_TRUE(onlyPinned.ok());
  EXPECT_EQ(*onlyPinned, 0);
  EXPECT_FALSE(svc->hasPendingGC(r1, src));

  auto held = locks->AcquireRepoOpLock(r1, "backup");
  ASSERT_TRUE(held.ok());
  auto busy = svc->DeleteSnapshots(bg, src, "", {Micros(kBase)});
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), "repo r1 busy, cannot delete snapshots: repo r1 busy: backup in progress");
  EXPECT_EQ(Rows(src), 4);
  // A cloud path takes no lock and leaves no marker.
  auto inCloud = svc->DeleteSnapshots(bg, src, cloud, {Micros(kBase), Micros(kBase + 1)});
  ASSERT_TRUE(inCloud.ok()) << inCloud.error().message();
  EXPECT_EQ(*inCloud, 1) << "the pinned time is skipped";
  EXPECT_FALSE(backend->Object(CloudKey(kBase)));
  EXPECT_TRUE(backend->Object(CloudKey(kBase + 1)));
  EXPECT_TRUE(fs::exists(ManifestPath(r1, kBase)));
  EXPECT_TRUE(*snaps->ExistsByTime(bg, src, Micros(kBase))) << "r1 still holds it";
  (*held)();

  // The time kBase has only its r1 copy left, kBase + 2 still has both, and the pinned kBase + 1
  // is skipped, so two times are counted. The list is not in time order, and need not be.
  auto everywhere = svc->DeleteSnapshots(bg, src, "", {Micros(kBase), Micros(kBase + 2), Micros(kBase + 1)});
  ASSERT_TRUE(everywhere.ok()) << everywhere.error().message();
  EXPECT_EQ(*everywhere, 2);
  EXPECT_TRUE(fs::exists(TrashPath(r1, kBase + 2)));
  EXPECT_FALSE(backend->Object(CloudKey(kBase + 2)));
  EXPECT_TRUE(svc->hasPendingGC(r1, src));
  EXPECT_TRUE(*snaps->ExistsByTime(bg, src, Micros(kBase + 1)));
  EXPECT_TRUE(Pending(*svc).empty());

  // With the pins unreadable it cannot be known whether a time is protected, so the deletion is
  // refused instead of going ahead without them.
  failingPins->failList = true;
  auto noPins = svc->DeleteSnapshots(bg, src, "", {Micros(kBase + 3)});
  ASSERT_FALSE(noPins.ok());
  EXPECT_TRUE(*snaps->ExistsByTime(bg, src, Micros(kBase + 3)));
}

TEST_F(RetentionApply, OrphanedNotesGoAfterNinetyDaysExceptGenerated) {
  const int64_t src = AddSource(kCloudID, {r1});
  // Ages are measured on the fake clock, so the notes are dated from it and not from the system
  // time.
  const int64_t now = clock->Now().UnixMicro();
  const int64_t day = int64_t{86'400} * 1'000'000;
  struct Case {
    int64_t time;
    const char* source;
  };
  // The first note is too young and the second is removed. The third is old enough too but
  // generated; its extra microsecond keeps its time distinct from the second, so the final list
  // shows which of the two was left.
  for (const Case& c : {Case{now - 89 * day, "user"}, Case{now - 91 * day, "user"}, Case{now - 91 * day - 1, "ai"}}) {
    snapshot::SnapshotNote n;
    n.SourceID = src;
    n.RepoPath = r1;
    n.SnapshotTime = c.time;
    n.Source = c.source;
    ASSERT_TRUE(notes->Create(bg, &n).ok());
  }
  auto n = Svc()->CleanupOrphanedNotes(bg, src);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // Counts old times found without a snapshot, not notes deleted: the time of the generated note
  // is included although that note stays.
  EXPECT_EQ(*n, 2) << "both old times are collected";
  auto left = notes->List(bg, src);
  ASSERT_TRUE(left.ok());
  std::vector<int64_t> times;
  for (const auto& x : *left) times.push_back(x.SnapshotTime);
  std::sort(times.begin(), times.end());
  EXPECT_EQ(times, (std::vector<int64_t>{now - 91 * day - 1, now - 89 * day})) << "the 89-day and the ai note stay";
}

// --- Orphan targets ---

TEST_F(RetentionApply, OrphanTargetsPerSourceAndPerRepository) {
  const int64_t src = AddSource(kCloudID, {r1, r2});
  AddSnapshot(src, kBase, {r1, r2});
  // 12,000 targets without a snapshot in r1, read in pages of 5000.
  for (int i = 1; i <= 12'000; ++i) ASSERT_TRUE(targets->Create(bg, Target(src, r1, Micros(kBase + i))).ok());
  ASSERT_TRUE(targets->Create(bg, Target(src, r2, Micros(kBase + 1))).ok());
  auto svc = Svc();
  auto dry = svc->CleanupExcluded(bg, src, true);
  ASSERT_TRUE(dry.ok());
  // 12,000 in r1 and one in r2. The targets of the real snapshot at kBase are not counted.
  EXPECT_EQ(dry->VersionsRemoved, 12'001);
  EXPECT_EQ(*targets->CountByRepo(bg, src, r1), 12'001);

  auto held = locks->AcquireRepoOpLock(r1, "backup");
  ASSERT_TRUE(held.ok());
  auto partial = svc->CleanupExcluded(bg, src, false);
  ASSERT_TRUE(partial.ok());
  // Cleanup by source skips a busy repository and carries on with the others, so the result is the
  // single orphan in r2. The same busy repository makes the call for that repository alone fail,
  // as there is nothing else to do.
  EXPECT_EQ(partial->VersionsRemoved, 1) << "the busy r1 is left out";
  auto byRepoBusy = svc->CleanupExcludedByRepo(bg, r1, false);
  EXPECT_FALSE(byRepoBusy.ok());
  (*held)();

  auto byRepo = svc->CleanupExcludedByRepo(bg, r1, false);
  ASSERT_TRUE(byRepo.ok());
  EXPECT_EQ(byRepo->VersionsRemoved, 12'000);
  EXPECT_EQ(*targets->CountByRepo(bg, src, r1), 1) << "the target of the existing snapshot stays";
}

// --- Source data ---

TEST_F(RetentionApply, CloudSourceDataGoesWithItsDirectiveEntry) {
  const std::string id = kCloudID;
  const std::string folder = ombrel::simple::ManifestDirKey(id);
  for (int i = 0; i < 2; ++i) {
    // The last argument picks the first of three hashes: 'a' gives a, b and c for the first
    // manifest, and 'a' + 3 gives d, e and f for the second. With no overlap, a manifest left out
    // of the directive would be noticed.
    const std::string local = SaveManifest((tdb.dir.path() / "scratch").string(), id, "d1", kBase + i, 'a' + 3 * i);
    backend->SetObject(folder + LocalName(kBase + i), ReadText(local));
    // Content that cannot be read as an index, so the hashes have to come from the manifests
    // instead.
    backend->SetObject(folder + std::to_string(kBase + i) + "_d1.alive.json.zst", "not an index");
  }
  backend->SetObject(folder + LocalName(kBase) + ".sha256", "sum");
  backend->SetObject(".tarnel-backup/manifests/_sources/d1_42.json.zst", "registry");
  backend->SetObject(".tarnel-backup/manifests/_sources/d1_43.json.zst", "registry");
  auto n = Svc()->DeleteSourceDataByCloudID(bg, cloud, id);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // Six objects are stored for this id: two manifests, two alive files, a checksum and the
  // registry entry. One of them is outside the count; the local removal likewise leaves the
  // registry out of its number.
  EXPECT_EQ(*n, 5);
  EXPECT_EQ(CountKeys(folder), 0);
  EXPECT_FALSE(backend->Object(".tarnel-backup/manifests/_sources/d1_42.json.zst"));
  EXPECT_TRUE(backend->Object(".tarnel-backup/manifests/_sources/d1_43.json.zst"));
  auto d = Svc()->loadLocalGCDirectives(std::to_string(backendID));
  ASSERT_TRUE(d.ok() && d->has_value());
  // The whole source is covered by one entry, with time 0 because it belongs to no single
  // snapshot. The hashes must be gathered before the manifests go, since afterwards nothing would
  // say which blobs the source had used.
  ASSERT_EQ((*d)->Entries.size(), 1u);
  const auto& e = (*d)->Entries[0];
  EXPECT_EQ(e.DeviceID, "source-delete");
  EXPECT_EQ(e.SnapshotTime, 0);
  // The alive set falls back to the manifests: the hashes of both.
  std::vector<std::string> hashes = e.Hashes;
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  EXPECT_EQ(hashes, (std::vector<std::string>{testing::Hash('a'), testing::Hash('b'), testing::Hash('c'),
                                              testing::Hash('d'), testing::Hash('e'), testing::Hash('f')}));
  EXPECT_EQ(e.Sizes.size(), 6u);
}

TEST_F(RetentionApply, TrashSourceManifestsOverPeerCloudAndLocal) {
  // The source has no repositories configured; the paths to work on are passed in with each call.
  const int64_t src = AddSource(kCloudID, {});
  SaveManifest(Meta(r1), kCloudID, "d1", kBase);
  SaveManifest(Meta(r1), kCloudID, "d1", kBase + 1);
  const std::string local = SaveManifest((tdb.dir.path() / "scratch").string(), kCloudID, "d1", kBase);
  backend->SetObject(CloudKey(kBase), ReadText(local));
  auto svc = Svc();
  // Two manifests in r1 and one in the cloud. The peer path adds nothing to the count and does not
  // stop the paths after it.
  EXPECT_EQ(svc->TrashSourceManifests(bg, src, {"peer://dev/x", cloud, r1}), 3);
  EXPECT_EQ(CountFiles(ombrel::simple::ManifestDirIn(Meta(r1), kCloudID)), 0);
  EXPECT_FALSE(backend->Object(CloudKey(kBase)));
  // A backend that cannot be opened is logged; the local path still goes.
  SaveManifest(Meta(r2), kCloudID, "d1", kBase);
  factory->failCreate = "unreachable";
  // The cloud path comes first, so the 1 shows that r2 is still handled after the failure.
  EXPECT_EQ(svc->RemoveSourceManifests(bg, src, {cloud, r2}), 1);
  factory->failCreate.reset();
  SaveManifest(Meta(r2), kCloudID, "d1", kBase + 5);
  ASSERT_TRUE(svc->SetRansomwareLock(bg, true).ok());
  // These calls return a plain count, so the deletion lock shows as 0 and not as an error. The
  // manifest saved just before must still be in place.
  EXPECT_EQ(svc->TrashSourceManifests(bg, src, {r2}), 0);
  EXPECT_EQ(CountFiles(ombrel::simple::ManifestDirIn(Meta(r2), kCloudID)), 1);
}

// --- A crash between the rows and the manifests ---

constexpr const char* kCrashDirEnv = "TARNEL_RETENTION_CRASH_DIR";

// The child of the test below (skipped when not started by it): Apply over
// the parent's database and repositories, ended by CrashingPins.
TEST(RetentionApplyCrash, ChildRunsApplyUntilItsRowsAreGone) {
  const char* dir = std::getenv(kCrashDirEnv);
  // In a normal run the variable is not set, so the test skips itself instead of ending the whole
  // test program through _exit.
  if (!dir) GTEST_SKIP() << "started by RetentionPendingRemovals.ManifestsLeftByACrashGoInTheNextApply";
  sqlite::DatabaseOptions o = sqlite::DefaultDBConfig();
  // This path and the data directory below repeat the layout of the parent's fixture. If that
  // layout changes, both must follow, or the child would work on an empty database.
  o.Path = std::string(dir) + "/db/tarnel.db";
  auto db = sqlite::Open(o);
  ASSERT_TRUE(db.ok());
  ServiceDeps d;
  d.sourceRepo = sqlite::NewSourceRepo(*db);
  d.snapshotRepo = sqlite::NewSnapshotRepo(*db);
  d.snapshotTargetRepo = sqlite::NewSnapshotTargetRepo(*db);
  d.snapshotNoteRepo = sqlite::NewSnapshotNoteRepo(*db);
  // Wraps the real pins, so reading them works as usual and the process ends only when the first
  // batch's pins are to be deleted.
  d.pinRepo = std::make_shared<CrashingPins>(sqlite::NewPinRepo(*db));
  // The record of pending removals lives under this directory. It has to be the parent's, as that
  // record is how the next run learns what was cut short.
  d.dataDir = std::string(dir) + "/data";
  RetentionService svc(bg, std::move(d));
  (void)svc.Apply(bg, 1, "custom", kKeepLast1, false);
  // Reached only if the crash did not come. The child then ends with the failure status of the
  // test program, not 9, and the parent's check fails too.
  ADD_FAILURE() << "Apply returned; the crash did not happen";
}

using RetentionPendingRemovals = ApplyFixture;

TEST_F(RetentionPendingRemovals, ManifestsLeftByACrashGoInTheNextApply) {
  const int64_t src = AddSource(kCloudID, {r1, r2});
  // The child passes the source id 1 to Apply as a fixed number.
  ASSERT_EQ(src, 1);
  for (int i = 0; i < 150; ++i) AddSnapshot(src, kBase + i, {r1, r2});
  char exe[4096];
  // readlink does not add a terminating zero, so one byte is held back for it and set below. The
  // link is specific to Linux and names the running test program, which is started again as the
  // child.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  platform::SpawnOptions opts;
  opts.path = exe;
  opts.argv = {exe, "--gtest_filter=RetentionApplyCrash.ChildRunsApplyUntilItsRowsAreGone"};
  // The child gets just these variables, not the parent's environment, so sanitizer options have
  // to be passed on separately.
  opts.env = {std::string(kCrashDirEnv) + "=" + tdb.dir.path().string(), "PATH=/usr/bin:/bin"};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) opts.env.push_back(std::string("ASAN_OPTIONS=") + asan);
  auto child = platform::Spawn(opts);
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto status = (*child)->Wait();
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(status->exited && status->code == 9) << status->String();

  // The first batch's rows went, its manifests stayed.
  EXPECT_EQ(Rows(src), 50);
  for (const auto& r : {r1, r2}) {
    EXPECT_EQ(CountFiles(ombrel::simple::ManifestDirIn(Meta(r), kCloudID)), 150) << r;
    EXPECT_EQ(CountFiles(Meta(r) + "/trash/" + kCloudID), 0) << r;
  }
  auto svc = Svc();
  // 100 times in two repositories. The record was written before the rows were deleted; in the
  // other order a crash in between would leave manifests that no row and no record point to.
  EXPECT_EQ(Pending(*svc).size(), 200u) << "each time of the batch in each repository";

  // Needs no PauseWatcher: of the 50 rows left one is kept, and the other 49 fit in a single
  // batch, after which there is no pause.
  auto res = svc->Apply(bg, src, "custom", kKeepLast1, false);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->SnapshotsRemoved, 49);
  EXPECT_EQ(Rows(src), 1);
  for (const auto& r : {r1, r2}) {
    EXPECT_EQ(CountFiles(ombrel::simple::ManifestDirIn(Meta(r), kCloudID)), 1) << r;
    // The 100 left by the crash and the 49 of this run. The first group is not part of
    // SnapshotsRemoved.
    EXPECT_EQ(CountFiles(Meta(r) + "/trash/" + kCloudID), 149) << r;
  }
  EXPECT_TRUE(Pending(*svc).empty());
}

TEST_F(RetentionPendingRemovals, StartupRetriesAndDropsWhatIsNoLongerConfigured) {
  const int64_t src = AddSource(kCloudID, {r1});
  AddSnapshot(src, kBase, {r1});
  AddSnapshot(src, kBase + 1, {r1});
  // The rows of the first time went, those of the second did not (a run
  // cut short between its record and its deletion).
  ASSERT_TRUE(snaps->DeleteByTime(bg, src, r1, {Micros(kBase)}).ok());
  ASSERT_TRUE(snaps->DeleteBySourceAndTimestamps(bg, src, {Micros(kBase)}).ok());
  auto svc = Svc();
  // Kept under the deletion lock; at the start after it is lifted the
  // configured removal whose rows are gone runs and the others are dropped.
  ASSERT_TRUE(svc->addPendingRemovals({r1, r2}, src, {Micros(kBase)}).ok());
  // Source 99 does not exist, so there is no configuration this entry could belong to.
  ASSERT_TRUE(svc->addPendingRemovals({r1}, 99, {Micros(kBase)}).ok());
  // The row of this time is still there. Carrying out the entry would take the manifest away from
  // a live snapshot, so it has to be dropped.
  ASSERT_TRUE(svc->addPendingRemovals({r1}, src, {Micros(kBase + 1)}).ok());
  ASSERT_EQ(Pending(*svc).size(), 4u);
  ASSERT_TRUE(svc->SetRansomwareLock(bg, true).ok());
  // While deletions are blocked, recovery must neither move files nor drop entries. Even those
  // that no longer apply stay, so nothing is lost before the lock is lifted.
  svc->RecoverPendingWork(bg);
  EXPECT_EQ(Pending(*svc).size(), 4u);
  EXPECT_TRUE(fs::exists(ManifestPath(r1, kBase)));
  ASSERT_TRUE(svc->SetRansomwareLock(bg, false).ok());
  svc->RecoverPendingWork(bg);
  EXPECT_TRUE(Pending(*svc).empty());
  EXPECT_TRUE(fs::exists(TrashPath(r1, kBase)));
  EXPECT_TRUE(fs::exists(ManifestPath(r1, kBase + 1))) << "a snapshot still recorded keeps its manifest";
  EXPECT_FALSE(fs::exists(TrashPath(r1, kBase + 1)));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(svc->pendingRemovalsPath().c_str(), &st), 0);
  // The mask strips the file type and leaves the permission bits: the record can be read and
  // written by its owner alone, and the folder checked below can be entered by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dataDir + "/retention").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

}  // namespace
}  // namespace tarnel::retention
