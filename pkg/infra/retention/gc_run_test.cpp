// Local garbage collection end to end: a repository written by the engine
// (manifests, trash, blob files) on a real database, log and audit service.
#include <gtest/gtest.h>

#include <filesystem>

#include "ombrel-core/simple/local_blob_store.h"
#include "pkg/infra/maintenance/leases.h"
#include "pkg/infra/retention/testing/fixture.h"
#include "pkg/infra/services/config/delete_audit_service.h"
#include "pkg/infra/services/config/log_service.h"
#include "pkg/infra/sqlite/keystore_repo.h"

namespace tarnel::retention {
namespace {

namespace fs = std::filesystem;
using base::testing::bg;
using std::chrono::hours;
using std::chrono::minutes;
using testing::Hash;
using testing::kOwnDevice;
using testing::RetentionFixture;

// Runs local collection and verification on real blob files, manifests and trash, then checks what
// remains on disk, in the clean-up log and in the audit log. The fixture lays out the repository,
// and Svc() builds a service over a shared database, so state that outlives one service shows in
// the next. A typical case saves manifests, writes aged blobs, sets pending markers, runs the
// service and compares files, counters and markers. Two test doubles steer failures: one loses an
// alive blob during deletion, the other judges blob bytes and can cancel midway.
class LocalGCDoneWhen : public RetentionFixture {
 protected:
  void SetUp() override {
    RetentionFixture::SetUp();
    repo = (tdb.dir.path() / "repo").string();
    meta = ombrel::simple::MetaDir(repo);
    store = ombrel::simple::NewLocalBlobStore(repo);
    logs = services::NewLogService(tdb.db);
    audit = services::NewDeleteAuditService(tdb.db);
  }
  void TearDown() override { logs->Close(); }
  // Each call gives a new service over the same database and logs. What a second Svc() still
  // knows, such as the halt after a lost blob, was therefore not held in the first object.
  std::shared_ptr<RetentionService> Svc() {
    auto d = Deps();
    d.logService = logs;
    auto s = std::make_shared<RetentionService>(bg, d);
    s->SetAuditService(audit);
    return s;
  }
  // A blob file whose modification time lies `age` in the past.
  void Blob(char c, base::Duration age = hours(1)) {
    // FileVerifier relies on this exact text to tell intact bytes from altered ones. A failed
    // ASSERT ends just this helper, not the calling test.
    ASSERT_TRUE(store->Put(bg, Hash(c), base::AsBytes(std::string("blob ") + c)).ok());
    SetAge(store->BlobPath(Hash(c)), age);
  }
  static void SetAge(const std::string& path, base::Duration age) {
    fs::last_write_time(
        path, fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(age));
  }
  bool Has(char c) { return fs::exists(store->BlobPath(Hash(c))); }
  // Moves a saved manifest into the trash under its old file name and backdates it there. That
  // modification time places it inside or past the retention: 2 h is kept, 30 h is not.
  void Trash(const std::string& cloudID, const std::string& manifestPath, base::Duration age) {
    const fs::path dir = fs::path(meta) / "trash" / cloudID;
    fs::create_directories(dir);
    const fs::path to = dir / fs::path(manifestPath).filename();
    fs::rename(manifestPath, to);
    SetAge(to.string(), age);
  }
  // A zero margin lets a collection follow another at once, which the default margin refuses.
  SafetyParams Params() {
    SafetyParams p = DefaultSafetyParams();
    p.MarginBetweenGC = base::Duration(0);
    return p;
  }
  std::string repo, meta;
  std::shared_ptr<ombrel::simple::LocalBlobStore> store;
  std::shared_ptr<services::logService> logs;
  std::shared_ptr<services::deleteAuditService> audit;
  ReleaseFunc held;
};

// The repository of most cases: a live manifest (a b c), an own trashed
// manifest past its retention (1 2 3), a young trashed one (4 5 6), two old
// orphans (7 8) and a young orphan (9).
TEST_F(LocalGCDoneWhen, CollectsOnlyUnreferenced) {
  const std::string id = std::string(kOwnDevice) + "/1";
  SaveManifest(meta, id, kOwnDevice, 1000, 'a');
  Trash(id, SaveManifest(meta, id, kOwnDevice, 2000, '1'), hours(30));
  Trash(id, SaveManifest(meta, id, kOwnDevice, 3000, '4'), hours(2));
  // These are one hour old, enough for an unreferenced blob to be collected; 9, at one minute, is
  // spared though nothing refers to it.
  for (char c : std::string("abc12345678")) Blob(c);
  Blob('9', minutes(1));
  const int64_t src = AddSource(id, {repo});
  auto svc = Svc();
  svc->writePendingGC(repo, src);

  auto res = svc->RunGCWithParams(bg, repo, Params());
  ASSERT_TRUE(res.ok()) << res.error().message();
  for (char c : std::string("abc4569")) EXPECT_TRUE(Has(c)) << c;
  for (char c : std::string("12378")) EXPECT_FALSE(Has(c)) << c;
  // The orphans are 1 2 3 7 8, the alive blobs a b c 4 5 6. The young 9 is in the total but in
  // neither group, hence 5 + 6 + 1 = 12.
  EXPECT_EQ(res->OrphanBlobs, 5);
  EXPECT_EQ(res->TotalBlobs, 12);
  EXPECT_EQ(res->AliveBlobs, 6);
  EXPECT_TRUE(res->PostGCVerified);
  EXPECT_EQ(res->PostGCMissing, 0);
  EXPECT_TRUE(res->Errors.empty());
  EXPECT_FALSE(svc->hasPendingGC(repo, src)) << "a completed run clears the markers";

  auto rows = logs->GetCleanupLogs(bg, 10);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Action, "gc");
  EXPECT_EQ((*rows)[0].BlobsRemoved, 5);
  EXPECT_FALSE((*rows)[0].DryRun);
  config::DeleteAuditListOptions opts;
  opts.RepoPath = repo;
  auto page = audit->ListAuditLogs(bg, opts);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].Action, "gc");
  EXPECT_EQ(page->Items[0].Details, "{\"alive_blobs\":6,\"orphan_blobs\":5}");

  // The interval now refuses a second run with the default margin.
  auto again = svc->RunGCWithParams(bg, repo, DefaultSafetyParams());
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("GC interval protection"), std::string::npos);
}

// A dry run counts the orphans and the bytes they would free, and logs a row marked as dry. It
// removes no blob and clears no marker, so the real collection stays pending.
TEST_F(LocalGCDoneWhen, DryRunReportsAndKeepsEverything) {
  const std::string id = std::string(kOwnDevice) + "/1";
  SaveManifest(meta, id, kOwnDevice, 1000, 'a');
  for (char c : std::string("abc78")) Blob(c);
  auto svc = Svc();
  svc->writePendingGC(repo, 3);
  SafetyParams p = Params();
  p.DryRun = true;
  auto res = svc->RunGCWithParams(bg, repo, p);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_TRUE(res->DryRun);
  EXPECT_EQ(res->OrphanBlobs, 2);
  EXPECT_GT(res->BytesFreed, 0);
  for (char c : std::string("abc78")) EXPECT_TRUE(Has(c)) << c;
  EXPECT_TRUE(svc->hasPendingGC(repo, 3));
  auto rows = logs->GetCleanupLogs(bg, 10);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].DryRun);
}

// Each case rebuilds the same repository (a b c alive, 7 and 8 orphans), changes one thing through
// arrange and expects a failed run with the orphans and the marker intact. An empty want or event
// is not checked.
TEST_F(LocalGCDoneWhen, RefusalsDeleteNothingAndKeepMarkers) {
  struct Case {
    std::string name;
    std::function<void(RetentionService&)> arrange;
    SafetyParams params;
    std::string want;
    std::string event;
  };
  SafetyParams forced = DefaultSafetyParams();
  // These are the loosest settings used here, yet an unreadable manifest still stops the run: the
  // blobs it refers to are unknown and could be taken for orphans.
  forced.Force = true;
  forced.SafetyNone = true;
  forced.ApplySafetyNone();
  const std::string id = std::string(kOwnDevice) + "/1";
  // In the second case the alive set is empty while 5 blobs exist, which is treated as lost
  // manifests and not as 5 orphans. In the third, b is referred to but absent, so the check ahead
  // of deletion fails.
  const Case cases[] = {
      {"damaged manifest, even forced",
       [&](RetentionService&) { testing::WriteText(meta + "/manifests/" + id + "/5000_x.json.zst", "garbage"); },
       forced, "compute alive blobs: GC aborted", ""},
      {"no manifests but blobs", [&](RetentionService&) { fs::remove_all(meta + "/manifests"); }, Params(),
       "GC aborted: 0 alive blobs with 5 total blobs", "alive_zero_abort"},
      {"alive blob missing from the store", [&](RetentionService&) { fs::remove(store->BlobPath(Hash('b'))); },
       Params(), "GC aborted: pre-GC verify failed", "pre_verify_fail"},
      {"deletion lock", [&](RetentionService& s) { ASSERT_TRUE(s.SetRansomwareLock(bg, true).ok()); }, Params(),
       "GC blocked: ransomware lock is active", ""},
      {"repository busy",
       [&](RetentionService& s) {
         auto rel = s.AcquireRepoOpLock(repo, "backup");
         ASSERT_TRUE(rel.ok());
         held = *rel;
       },
       Params(), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Directory and store are renewed together, since the former store would still take the wiped
    // blobs for present.
    fs::remove_all(repo);
    store = ombrel::simple::NewLocalBlobStore(repo);
    SaveManifest(meta, id, kOwnDevice, 1000, 'a');
    for (char k : std::string("abc78")) Blob(k);
    auto svc = Svc();
    svc->writePendingGC(repo, 5);
    c.arrange(*svc);
    // runGCInternal answers error and result side by side, so the safety events of a refused run
    // can still be read.
    auto run = svc->runGCInternal(
        bg, repo, [&](const std::string& k, const std::string& op) { return svc->AcquireRepoOpLock(k, op); }, c.params);
    // A lock taken in arrange has to span the run, so it is released here. Clearing held keeps a
    // later pass from calling the same release again.
    if (held) {
      held();
      held = nullptr;
    }
    ASSERT_FALSE(run.err.ok());
    if (!c.want.empty())
      EXPECT_NE(run.err.error().message().find(c.want), std::string::npos) << run.err.error().message();
    if (!c.event.empty()) {
      ASSERT_EQ(run.result.SafetyEvents.size(), 1u);
      EXPECT_EQ(run.result.SafetyEvents[0].Type, c.event);
    }
    EXPECT_TRUE(Has('7') && Has('8')) << "nothing is deleted";
    EXPECT_TRUE(svc->hasPendingGC(repo, 5));
  }
}

// A peer path gives an empty result and no error. The number in a cloud path picks the backend;
// none is set up here, so looking up 4 fails.
TEST_F(LocalGCDoneWhen, PeerAndCloudPathsAreNotCollectedHere) {
  auto svc = Svc();
  auto peer = svc->RunGC(bg, "peer://p/r", false);
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(*peer, GCResult{});
  // A cloud path is handed to the cloud collection of its backend.
  auto cloud = svc->RunGC(bg, "cloud://4/r", false);
  ASSERT_FALSE(cloud.ok());
  EXPECT_EQ(cloud.error().message(), "cloud backend 4 not found");
}

// Two sources share one repository, so it carries two markers, and a single collection must settle
// both.
TEST_F(LocalGCDoneWhen, RecoveryCollectsARepositoryMarkedByTwoSourcesOnce) {
  const std::string id1 = std::string(kOwnDevice) + "/1";
  const std::string id2 = std::string(kOwnDevice) + "/2";
  SaveManifest(meta, id1, kOwnDevice, 1000, 'a');
  for (char c : std::string("abc78")) Blob(c);
  const int64_t s1 = AddSource(id1, {repo});
  const int64_t s2 = AddSource(id2, {repo});
  ASSERT_TRUE(sources->UpdateLastBackupAt(bg, s1).ok());  // a backup a moment ago does not hold it back
  // This row makes a collection look just finished, which would trip the interval check under the
  // default margin. It is also one of the two rows counted at the end.
  ASSERT_TRUE(logs->WriteCleanupLog(bg, repo, "gc", 0, 0, false, "").ok());  // nor a collection
  auto svc = Svc();
  svc->writePendingGC(repo, s1);
  svc->writePendingGC(repo, s2);
  svc->RecoverPendingGC(bg);
  EXPECT_FALSE(Has('7'));
  EXPECT_FALSE(Has('8'));
  EXPECT_TRUE(Has('a'));
  EXPECT_FALSE(svc->hasPendingGC(repo, s1));
  EXPECT_FALSE(svc->hasPendingGC(repo, s2));
  auto rows = logs->GetCleanupLogs(bg, 10);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 2u) << "one recovery collection";
}

}  // namespace
}  // namespace tarnel::retention

namespace tarnel::retention {
namespace {

// Another device's backup lease refuses the run while live or just 4 minutes past expiry, spares
// the orphans at 2 h past, and no longer matters at 25 h past.
TEST_F(LocalGCDoneWhen, BackupLeaseOfAnotherDeviceRefuses) {
  struct Case {
    std::string name;
    base::Duration startedAgo, expiresIn;
    bool refused;
    bool orphansGo;
  };
  // A negative expiresIn puts the expiry in the past. In the third case the lease began 3 h ago
  // and the blobs are 1 h old, so they may belong to that backup: the run succeeds but keeps them.
  // In the fourth they are also younger than the start, but the lease ended too long ago to count.
  const Case cases[] = {
      {"live", minutes(10), minutes(20), true, false},
      {"inside the clock skew", minutes(40), -minutes(4), true, false},
      {"expired 2 h ago, started 3 h ago", hours(3), -hours(2), false, false},
      {"expired 25 h ago", hours(26), -hours(25), false, true},
  };
  const std::string id = std::string(kOwnDevice) + "/1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repo);
    store = ombrel::simple::NewLocalBlobStore(repo);
    SaveManifest(meta, id, kOwnDevice, 1000, 'a');
    for (char k : std::string("abc78")) Blob(k);
    maintenance::Lease l;
    l.DeviceID = testing::kOtherDevice;
    l.Hostname = "host-b";
    l.Pid = 4242;
    l.Op = "backup";
    l.StartedAt = clock->Now().Add(-c.startedAgo);
    l.ExpiresAt = clock->Now().Add(c.expiresIn);
    ASSERT_TRUE(maintenance::NewLocalLeaseFiles(repo)
                    ->Write(std::string(testing::kOtherDevice) + "-0123456789abcdef.json",
                            base::AsBytes(maintenance::EncodeLease(l)))
                    .ok());
    auto res = Svc()->RunGCWithParams(bg, repo, Params());
    if (c.refused) {
      ASSERT_FALSE(res.ok());
      EXPECT_NE(res.error().message().find("in use: backup lease of " + std::string(testing::kOtherDevice)),
                std::string::npos)
          << res.error().message();
    } else {
      ASSERT_TRUE(res.ok()) << res.error().message();
    }
    EXPECT_EQ(!Has('7') && !Has('8'), c.orphansGo);
    EXPECT_TRUE(Has('7') || c.orphansGo);
    // The one name left is the other device's lease, after refused and completed runs alike. The
    // collection does not tidy it up, even 25 h past expiry.
    auto names = maintenance::NewLocalLeaseFiles(repo)->List();
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(names->size(), 1u) << "the collection's own lease is gone after the run";
  }
}

}  // namespace
}  // namespace tarnel::retention

namespace tarnel::retention {
namespace {

// Deletes an alive blob along with the first orphan, as a faulty disk or a
// stray process might.
class LosingEnv : public ombrel::simple::BlobFileEnv {
 public:
  explicit LosingEnv(std::string alsoLose) : alsoLose_(std::move(alsoLose)) {}
  base::Status Unlink(const std::string& path) override {
    // exchange answers the former value, false on the first call and true from then on, so the
    // extra file is lost once even if unlinks run in parallel. Its status is dropped; the caller
    // sees the result for its own path.
    if (!lost_.exchange(true)) (void)BlobFileEnv::Unlink(alsoLose_);
    return BlobFileEnv::Unlink(path);
  }

 private:
  std::string alsoLose_;
  std::atomic<bool> lost_{false};
};

TEST_F(LocalGCDoneWhen, PostVerifyMissFailsAndHalts) {
  const std::string id = std::string(kOwnDevice) + "/1";
  SaveManifest(meta, id, kOwnDevice, 1000, 'a');
  for (char k : std::string("abc78")) Blob(k);
  // Built by hand because Svc() sets no event bus. The subscription comes before the run so that
  // the alert is waiting when TryReceive asks for it.
  auto d = Deps();
  d.logService = logs;
  d.events = event::NewBus();
  auto alerts = d.events->Subscribe(event::kVerifyAlert);
  ASSERT_TRUE(alerts.ok());
  auto svc = std::make_shared<RetentionService>(bg, d);
  svc->writePendingGC(repo, 2);
  // The first orphan unlinked takes b with it. The check before deletion still finds a b c; the
  // one after it misses 1 of 3, the 1/3 in the message.
  svc->setBlobFileEnvForTest(std::make_shared<LosingEnv>(store->BlobPath(Hash('b'))));
  auto res = svc->RunGCWithParams(bg, repo, Params());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "post-GC verify: 1/3 alive blob(s) missing after GC");
  auto alert = (*alerts)->TryReceive();
  ASSERT_TRUE(alert.has_value()) << "the loss is published";
  const auto* e = std::any_cast<event::VerifyAlertEvent>(&*alert);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->RepoPath, repo);
  EXPECT_EQ(e->MissingCount, 1);
  EXPECT_EQ(e->MissingBlobs, std::vector<std::string>{Hash('b')});
  EXPECT_FALSE((*alerts)->TryReceive().has_value()) << "one alert per run";
  EXPECT_TRUE(svc->hasPendingGC(repo, 2)) << "a run that lost alive blobs leaves the markers";

  Blob('9');
  // A new service without LosingEnv and a path with a trailing slash still meet the halt. It is
  // thus kept outside the service object and matched regardless of that slash, while the message
  // repeats the path as given.
  auto next = Svc()->RunGCWithParams(bg, repo + "/", Params());
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().message(), "GC halted for " + repo + "/: alive blobs were missing after the last collection");
  EXPECT_TRUE(Has('9')) << "a halted repository loses nothing more";
  SafetyParams dry = Params();
  dry.DryRun = true;
  EXPECT_FALSE(Svc()->RunGCWithParams(bg, repo, dry).ok()) << "the halt holds for dry runs too";

  // A verification that still finds the blob missing keeps the halt; once
  // it is back, a clean verification lifts it.
  auto verified = Svc()->VerifyRepo(bg, repo);
  // Missing blobs come back in an ok result, so lifting the halt depends on MissingBlobs being
  // empty, not on ok().
  ASSERT_TRUE(verified.ok()) << verified.error().message();
  EXPECT_EQ(verified->MissingBlobs, std::vector<std::string>{Hash('b')});
  EXPECT_FALSE(Svc()->RunGCWithParams(bg, repo, Params()).ok()) << "a verification with missing blobs lifts nothing";
  // A fresh store: the fixture's one still remembers the blob as present.
  ASSERT_TRUE(ombrel::simple::NewLocalBlobStore(repo)->Put(bg, Hash('b'), base::AsBytes(std::string("blob b"))).ok());
  verified = Svc()->VerifyRepo(bg, repo);
  ASSERT_TRUE(verified.ok()) << verified.error().message();
  EXPECT_TRUE(verified->MissingBlobs.empty());
  auto after = Svc()->RunGCWithParams(bg, repo, Params());
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_TRUE(Has('a') && Has('b') && Has('c'));
  EXPECT_FALSE(Has('9')) << "collections run again after the halt was lifted";
}

// A verification service that judges a blob by the bytes of its file, as
// the store writes them for Blob(): absent is an error, other bytes are
// corrupt. It counts its calls and may run a hook before each.
class FileVerifier : public verification::Service {
 public:
  explicit FileVerifier(std::shared_ptr<ombrel::simple::LocalBlobStore> store) : store_(std::move(store)) {}
  // The tests need VerifyBlob alone; the other methods answer an error, or an empty task where the
  // signature has no room for one.
  base::Result<verification::VerifySchedule> GetSchedule(const base::Context&, int64_t, const std::string&) override {
    return base::Error("unused");
  }
  base::Status SetSchedule(const base::Context&, verification::VerifySchedule*) override {
    return base::Error("unused");
  }
  base::Result<verification::VerifyHealth> GetHealth(const base::Context&, int64_t, const std::string&) override {
    return base::Error("unused");
  }
  base::Result<std::vector<verification::VerifyHealth>> ListHealth(const base::Context&) override {
    return base::Error("unused");
  }
  verification::VerifyTask StartVerify(const base::Context&, const verification::VerifyRequest&) override { return {}; }
  base::Status CancelVerify(const base::Context&, const std::string&) override { return base::Error("unused"); }
  base::Result<verification::VerifyTask> GetTask(const base::Context&, const std::string&) override {
    return base::Error("unused");
  }
  base::Result<std::vector<verification::VerifyTask>> ListTasks(const base::Context&, int64_t) override {
    return base::Error("unused");
  }
  base::Result<verification::VerifyResult> AutoRepair(const base::Context&, int64_t, const std::string&,
                                                      const std::vector<std::string>&) override {
    return base::Error("unused");
  }
  base::Result<verification::BlobCheck> VerifyBlob(const base::Context&, const std::string&,
                                                   const std::string& hash) override {
    calls++;
    if (hook) hook();
    const std::string path = store_->BlobPath(hash);
    // An absent file is an error, which VerifyRepo reports as missing. Altered bytes give an ok
    // answer with Verified false, which it reports as corrupt.
    if (!fs::exists(path)) return base::Errorf("open %s: no such file", path);
    verification::BlobCheck c;
    // The hash starts with the blob's character, so the expected text can be rebuilt from it:
    // Hash('b') calls for "blob b", and "rotten" does not match.
    c.Verified = testing::ReadText(path) == std::string("blob ") + hash[0];
    return c;
  }
  base::Result<verification::BlobCheck> VerifyBlobData(const base::Context&, const std::string&, const std::string&,
                                                       base::ByteView) override {
    return base::Error("unused");
  }
  std::atomic<int> calls{0};
  // Runs on the thread that checks the blob. Set it before the verification starts, as access to
  // it is not guarded.
  std::function<void()> hook;

 private:
  std::shared_ptr<ombrel::simple::LocalBlobStore> store_;
};

TEST_F(LocalGCDoneWhen, LockedRepositoryVerifyFails) {
  SaveManifest(meta, std::string(kOwnDevice) + "/1", kOwnDevice, 1000, 'a');
  for (char k : std::string("abc")) Blob(k);
  // The presence of a key file makes the repository count as encrypted, and this service holds no
  // key for it.
  testing::WriteText(ombrel::simple::KeyFilePath(repo), "sealed key");
  auto verifier = std::make_shared<FileVerifier>(store);
  auto svc = Svc();
  svc->SetVerificationService(verifier);
  auto res = svc->VerifyRepo(bg, repo);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "repository " + repo + " is locked: unlock it to verify");
  EXPECT_EQ(verifier->calls.load(), 0) << "nothing is checked";
  auto rows = logs->GetCleanupLogs(bg, 10);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty()) << "a refusal writes no clean-up entry";

  // With the key held the refusal is gone: the verification goes on to
  // read the manifests (plain ones, which an encrypted repository refuses).
  auto keys = sqlite::NewKeyStoreRepo(tdb.db, Key());
  ASSERT_TRUE(keys->SaveKey(bg, repo, base::AsBytes(std::string(32, 'k'))).ok());
  // Here a different error is the proof: it comes from reading the manifests, a step past the lock
  // check.
  auto d = Deps();
  d.keyStore = keys;
  auto unlocked = std::make_shared<RetentionService>(bg, d);
  unlocked->SetVerificationService(verifier);
  auto read = unlocked->VerifyRepo(bg, repo);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message().rfind("compute alive blobs: ", 0), 0u) << read.error().message();
}

// Adds a repository with one missing and one altered blob. Its alive set is six hashes, a b c from
// the live manifest and 1 2 3 from the trashed one.
class VerifyRepoTest : public LocalGCDoneWhen {
 protected:
  // A live manifest (a b c), a trashed one (1 2 3), an orphan (7); c is
  // gone and the bytes of b were altered.
  // Answers the trashed manifest's path.
  std::string Damaged() {
    const std::string id = std::string(kOwnDevice) + "/1";
    SaveManifest(meta, id, kOwnDevice, 1000, 'a');
    const std::string trashed = SaveManifest(meta, id, kOwnDevice, 900, '1');
    Trash(id, trashed, hours(1));
    for (char k : std::string("abc1237")) Blob(k);
    fs::remove(store->BlobPath(Hash('c')));
    testing::WriteText(store->BlobPath(Hash('b')), "rotten");
    // Trash has renamed the file, so the path from SaveManifest is stale; this rebuilds the new
    // one by the same rule.
    return (fs::path(meta) / "trash" / id / fs::path(trashed).filename()).string();
  }
};

TEST_F(VerifyRepoTest, ReportsMissingAndCorruptWithAndWithoutService) {
  Damaged();
  struct Case {
    const char* name;
    bool withService;
    int64_t verified;
    std::vector<std::string> corrupt;
  };
  // Six alive blobs less the missing c leave 5 when existence is enough. Content checks drop b as
  // well, which leaves 4.
  for (const Case& c :
       {Case{"existence only: altered bytes pass", false, 5, {}}, Case{"content checks", true, 4, {Hash('b')}}}) {
    SCOPED_TRACE(c.name);
    auto svc = Svc();
    if (c.withService) svc->SetVerificationService(std::make_shared<FileVerifier>(store));
    auto res = svc->VerifyRepo(bg, repo);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->TotalBlobs, 6) << "the trashed manifest's blobs are alive, the orphan is not";
    EXPECT_EQ(res->VerifiedBlobs, c.verified);
    EXPECT_EQ(res->MissingBlobs, std::vector<std::string>{Hash('c')});
    EXPECT_EQ(res->CorruptBlobs, c.corrupt);
    EXPECT_TRUE(res->CorruptManifests.empty());
  }
  EXPECT_TRUE(Has('7')) << "verification changes nothing";
  auto rows = logs->GetCleanupLogs(bg, 10);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& r : *rows) {
    EXPECT_EQ(r.Action, "verify");
    EXPECT_EQ(r.BytesFreed, 0);
    EXPECT_FALSE(r.DryRun);
  }
  std::vector<std::string> errs = {(*rows)[0].Error, (*rows)[1].Error};
  std::sort(errs.begin(), errs.end());
  EXPECT_EQ(errs, (std::vector<std::string>{"missing=1 corrupt=0", "missing=1 corrupt=1"}));
}

TEST_F(VerifyRepoTest, EmptyRepositoryVerifiesClean) {
  fs::create_directories(meta);
  auto res = Svc()->VerifyRepo(bg, repo);
  ASSERT_TRUE(res.ok()) << res.error().message();
  // The measured duration varies, so it is copied into the expected value; the other fields must
  // equal their defaults.
  EXPECT_EQ(*res, VerifyRepoResult{.DurationMs = res->DurationMs});
  auto rows = logs->GetCleanupLogs(bg, 10);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].BlobsRemoved, 0);
  EXPECT_EQ((*rows)[0].Error, "");
}

TEST_F(VerifyRepoTest, RefusalsCheckNothingAndLogNothing) {
  const std::string trashed = Damaged();
  auto verifier = std::make_shared<FileVerifier>(store);
  auto svc = Svc();
  svc->SetVerificationService(verifier);

  // A peer path answers at once, even while the repository is busy.
  auto gc = svc->AcquireRepoOpLock(repo, "gc");
  ASSERT_TRUE(gc.ok());
  auto peer = svc->VerifyRepo(bg, "peer://host/" + repo);
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(*peer, VerifyRepoResult{});

  // VerifyRepo waits for a busy repository until its context ends. The 50 ms limit turns that wait
  // into an error; with bg it could go on without end, as the test itself holds the lock.
  auto [waitCtx, cancel] = base::WithTimeout(bg, std::chrono::milliseconds(50));
  auto busy = svc->VerifyRepo(waitCtx, repo);
  cancel();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message().rfind("repo repo busy, cannot verify: ", 0), 0u) << busy.error().message();
  (*gc)();

  auto cloud = svc->VerifyRepo(bg, "s3://bucket/repo");
  ASSERT_FALSE(cloud.ok());
  EXPECT_EQ(cloud.error().message(), "cloud backend 0 not found");

  // A trashed manifest counts towards the alive blobs, so an unreadable one stops the verification
  // before a blob is checked.
  testing::WriteText(trashed, "{ not a manifest");
  auto broken = svc->VerifyRepo(bg, repo);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message().rfind("compute alive blobs: ", 0), 0u) << broken.error().message();

  EXPECT_EQ(verifier->calls.load(), 0);
  auto rows = logs->GetCleanupLogs(bg, 10);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
  // The lock was released on every way out.
  EXPECT_TRUE(svc->AcquireRepoOpLock(repo, "gc").ok());
}

TEST_F(VerifyRepoTest, CancelledDuringChecksGivesNoResult) {
  Damaged();
  auto [ctx, cancel] = base::WithCancel(bg);
  auto verifier = std::make_shared<FileVerifier>(store);
  // Cancelling from inside a check means that the lock and the manifests are already dealt with,
  // so the error is "verify aborted" and not one of theirs.
  verifier->hook = [stop = cancel] { stop(); };
  auto svc = Svc();
  svc->SetVerificationService(verifier);
  auto res = svc->VerifyRepo(ctx, repo);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message().rfind("verify aborted: ", 0), 0u) << res.error().message();
  // Other workers may have taken a hash before they see the cancellation, so the count is a range:
  // at least the check that cancelled, fewer than the 6 alive hashes.
  EXPECT_GE(verifier->calls.load(), 1);
  EXPECT_LT(verifier->calls.load(), 6) << "workers stop taking hashes once the context ends";
  auto rows = logs->GetCleanupLogs(bg, 10);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
}

}  // namespace
}  // namespace tarnel::retention
