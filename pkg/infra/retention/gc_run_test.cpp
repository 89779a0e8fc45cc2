// Local garbage collection end to end: a repository written by the engine
// (manifests, trash, blob files) on a real database, log and audit service.
#include <gtest/gtest.h>

#include <filesystem>

#include "ombrel-core/simple/local_blob_store.h"
#include "pkg/infra/maintenance/leases.h"
#include "pkg/infra/retention/testing/fixture.h"
#include "pkg/infra/services/config/delete_audit_service.h"
#include "pkg/infra/services/config/log_service.h"

namespace tarnel::retention {
namespace {

namespace fs = std::filesystem;
using base::testing::bg;
using std::chrono::hours;
using std::chrono::minutes;
using testing::Hash;
using testing::kOwnDevice;
using testing::RetentionFixture;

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
  std::shared_ptr<RetentionService> Svc() {
    auto d = Deps();
    d.logService = logs;
    auto s = std::make_shared<RetentionService>(bg, d);
    s->SetAuditService(audit);
    return s;
  }
  // A blob file whose modification time lies `age` in the past.
  void Blob(char c, base::Duration age = hours(1)) {
    ASSERT_TRUE(store->Put(bg, Hash(c), base::AsBytes(std::string("blob ") + c)).ok());
    SetAge(store->BlobPath(Hash(c)), age);
  }
  static void SetAge(const std::string& path, base::Duration age) {
    fs::last_write_time(
        path, fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(age));
  }
  bool Has(char c) { return fs::exists(store->BlobPath(Hash(c))); }
  void Trash(const std::string& cloudID, const std::string& manifestPath, base::Duration age) {
    const fs::path dir = fs::path(meta) / "trash" / cloudID;
    fs::create_directories(dir);
    const fs::path to = dir / fs::path(manifestPath).filename();
    fs::rename(manifestPath, to);
    SetAge(to.string(), age);
  }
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
  for (char c : std::string("abc12345678")) Blob(c);
  Blob('9', minutes(1));
  const int64_t src = AddSource(id, {repo});
  auto svc = Svc();
  svc->writePendingGC(repo, src);

  auto res = svc->RunGCWithParams(bg, repo, Params());
  ASSERT_TRUE(res.ok()) << res.error().message();
  for (char c : std::string("abc4569")) EXPECT_TRUE(Has(c)) << c;
  for (char c : std::string("12378")) EXPECT_FALSE(Has(c)) << c;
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

TEST_F(LocalGCDoneWhen, RefusalsDeleteNothingAndKeepMarkers) {
  struct Case {
    std::string name;
    std::function<void(RetentionService&)> arrange;
    SafetyParams params;
    std::string want;
    std::string event;
  };
  SafetyParams forced = DefaultSafetyParams();
  forced.Force = true;
  forced.SafetyNone = true;
  forced.ApplySafetyNone();
  const std::string id = std::string(kOwnDevice) + "/1";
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
    fs::remove_all(repo);
    store = ombrel::simple::NewLocalBlobStore(repo);
    SaveManifest(meta, id, kOwnDevice, 1000, 'a');
    for (char k : std::string("abc78")) Blob(k);
    auto svc = Svc();
    svc->writePendingGC(repo, 5);
    c.arrange(*svc);
    auto run = svc->runGCInternal(
        bg, repo, [&](const std::string& k, const std::string& op) { return svc->AcquireRepoOpLock(k, op); }, c.params);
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

TEST_F(LocalGCDoneWhen, PeerAndCloudPathsAreNotCollectedHere) {
  auto svc = Svc();
  auto peer = svc->RunGC(bg, "peer://p/r", false);
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(*peer, GCResult{});
  auto cloud = svc->RunGC(bg, "cloud://4/r", false);
  ASSERT_FALSE(cloud.ok());
  EXPECT_EQ(cloud.error().message(), kCloudGCUnavailable);
}

TEST_F(LocalGCDoneWhen, RecoveryCollectsARepositoryMarkedByTwoSourcesOnce) {
  const std::string id1 = std::string(kOwnDevice) + "/1";
  const std::string id2 = std::string(kOwnDevice) + "/2";
  SaveManifest(meta, id1, kOwnDevice, 1000, 'a');
  for (char c : std::string("abc78")) Blob(c);
  const int64_t s1 = AddSource(id1, {repo});
  const int64_t s2 = AddSource(id2, {repo});
  ASSERT_TRUE(sources->UpdateLastBackupAt(bg, s1).ok());  // a backup a moment ago does not hold it back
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

TEST_F(LocalGCDoneWhen, BackupLeaseOfAnotherDeviceRefuses) {
  struct Case {
    std::string name;
    base::Duration startedAgo, expiresIn;
    bool refused;
    bool orphansGo;
  };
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
  auto svc = Svc();
  svc->writePendingGC(repo, 2);
  svc->setBlobFileEnvForTest(std::make_shared<LosingEnv>(store->BlobPath(Hash('b'))));
  auto res = svc->RunGCWithParams(bg, repo, Params());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "post-GC verify: 1/3 alive blob(s) missing after GC");
  EXPECT_TRUE(svc->hasPendingGC(repo, 2)) << "a run that lost alive blobs leaves the markers";

  Blob('9');
  auto next = Svc()->RunGCWithParams(bg, repo + "/", Params());
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().message(), "GC halted for " + repo + "/: alive blobs were missing after the last collection");
  EXPECT_TRUE(Has('9')) << "a halted repository loses nothing more";
  SafetyParams dry = Params();
  dry.DryRun = true;
  EXPECT_FALSE(Svc()->RunGCWithParams(bg, repo, dry).ok()) << "the halt holds for dry runs too";
}

}  // namespace
}  // namespace tarnel::retention
