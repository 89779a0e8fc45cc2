// Backups of the real backup service whose sources have remote repositories,
// uploaded by the cloud uploader in the service's seam over the in-memory
// backend: the target goes from "syncing" to its outcome, and an outcome
// that comes at once is not overwritten by the run's own record.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "ombrel-core/simple/keyfile.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/cloud/testing/fake_backend.h"
#include "pkg/infra/services/backup/backup_cloud_sync.h"
#include "pkg/infra/services/backup/testing/cloud_upload_fixture.h"

namespace tarnel::services::testing {
namespace {

// The snapshot store, holding the run's "syncing" record of a target back
// until an outcome for that target was written (at most 3 s): an upload
// that does not wait for the run's records then writes its outcome first.
class OutcomeFirstSnapshots : public snapshot::SnapshotRepo {
 public:
  // The wrapper shares ownership of the real store and passes calls on to it unchanged. Only
  // UpdateTargetStatus and UpsertTarget add something of their own: the first marks a path, the
  // second waits for that mark.
  explicit OutcomeFirstSnapshots(std::shared_ptr<snapshot::SnapshotRepo> r) : in(std::move(r)) {}
  base::Result<int64_t> Count(const base::Context& c, int64_t id) override { return in->Count(c, id); }
  base::Result<int64_t> CountAll(const base::Context& c) override { return in->CountAll(c); }
  base::Status Create(const base::Context& c, snapshot::Snapshot* s) override { return in->Create(c, s); }
  base::Status CreateTarget(const base::Context& c, const snapshot::SnapshotTarget& t) override {
    return in->CreateTarget(c, t);
  }
  base::Result<int64_t> DeleteBySourceAndTimestamps(const base::Context& c, int64_t id,
                                                    const std::vector<int64_t>& times) override {
    return in->DeleteBySourceAndTimestamps(c, id, times);
  }
  base::Result<int64_t> DeleteByTime(const base::Context& c, int64_t id, const std::string& repo,
                                     const std::vector<int64_t>& times) override {
    return in->DeleteByTime(c, id, repo, times);
  }
  base::Result<bool> ExistsByTime(const base::Context& c, int64_t id, int64_t t) override {
    return in->ExistsByTime(c, id, t);
  }
  base::Result<std::vector<snapshot::SubSnapshot>> GetDetails(const base::Context& c, int64_t id, int64_t t) override {
    return in->GetDetails(c, id, t);
  }
  base::Result<snapshot::SnapshotPage> List(const base::Context& c, int64_t id,
                                            const snapshot::ListOptions& o) override {
    return in->List(c, id, o);
  }
  base::Result<std::vector<snapshot::Snapshot>> ListAll(const base::Context& c) override { return in->ListAll(c); }
  base::Result<snapshot::SnapshotPage> ListForRepo(const base::Context& c, int64_t id, const std::string& repo,
                                                   const snapshot::ListOptions& o) override {
    return in->ListForRepo(c, id, repo, o);
  }
  base::Status UpdateStats(const base::Context& c, int64_t id, int64_t t, int64_t n, int64_t size) override {
    return in->UpdateStats(c, id, t, n, size);
  }
  base::Status UpdateTargetStatus(const base::Context& c, int64_t id, const std::string& repo, int64_t t,
                                  const std::string& status) override {
    auto st = in->UpdateTargetStatus(c, id, repo, t, status);
    // The mark is set after the inner write has returned, so a waiter released by it finds the
    // outcome already handled by the store. The lock is not held during that write.
    std::lock_guard l(mu);
    outcomes.insert(repo);
    // Waiters for different paths share one condition variable, so all are woken and each checks
    // for its own path again.
    cv.notify_all();
    return st;
  }
  base::Status UpsertTarget(const base::Context& c, const snapshot::SnapshotTarget& t) override {
    // Records with another status pass without waiting. The predicate is tested before sleeping,
    // so an outcome that came earlier lets the record through at once, and the wait releases mu so
    // that UpdateTargetStatus can get in. The result of the wait is ignored: with an uploader that
    // itself waits for this record, the write goes ahead after 3 s instead of blocking forever.
    if (t.Status == "syncing") {
      std::unique_lock l(mu);
      cv.wait_for(l, std::chrono::seconds(3), [&] { return outcomes.count(t.RepoPath) > 0; });
    }
    return in->UpsertTarget(c, t);
  }

 private:
  std::shared_ptr<snapshot::SnapshotRepo> in;
  std::mutex mu;
  std::condition_variable cv;
  // Repository paths that had a status update, guarded by mu. Paths are never removed and carry no
  // snapshot time, so one outcome releases later records of the same path too.
  std::set<std::string> outcomes;
};

class CloudUploadRun : public CloudUploadFixture {
 protected:
  void configure(BackupServiceDeps& deps) override {
    // The wrapper takes the place of the fixture's own pointer and goes into deps before
    // wireUploader is handed them.
    snapshots = std::make_shared<OutcomeFirstSnapshots>(snapshots);
    deps.SnapshotRepo = snapshots;
    wireUploader(deps, factory);
    repository::CloudBackend b;
    b.Type = "s3";
    b.Name = "nas";
    b.Config.Type = "s3";
    b.Config.Name = "nas";
    // Create gets a pointer because it fills in the ID, which is read on the next line. If it
    // fails, the assertion leaves only this function and backendID stays 0.
    ASSERT_TRUE(clouds->Create(bg, &b).ok());
    backendID = b.ID;
  }
  std::string Repo(const std::string& sub) { return "cloud://" + std::to_string(backendID) + "/" + sub; }

  // Kept as a member so that a test can look into the same in-memory backends the uploader wrote
  // to.
  std::shared_ptr<cloud::testing::FakeBackendFactory> factory = std::make_shared<cloud::testing::FakeBackendFactory>();
  int64_t backendID = 0;
};

TEST_F(CloudUploadRun, UploadCompletes) {
  auto local = db.dir.path() / "repo";
  auto src = makeSource("docs", {local.string(), Repo("up")});
  ASSERT_TRUE(svc->BackupSource(bg, src.ID, "manual").ok());
  // A successful BackupSource does not mean the upload is over, so the status is polled.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return Status(Repo("up")) == "complete"; })) << Status(Repo("up"));
  auto remote = factory->BackendFor("nas", "up");
  EXPECT_TRUE(remote->Object(ombrel::simple::ConfigKey()).has_value());
  int blobs = 0, manifests = 0;
  for (const auto& k : remote->Keys()) {
    // rfind with position 0 is a prefix test, and its bool adds 0 or 1. A manifest key containing
    // ".alive." adds 0, which leaves one manifest for the one backup.
    blobs += k.rfind("qz/", 0) == 0;
    manifests += k.rfind(".tarnel-backup/manifests/dev1/", 0) == 0 && k.find(".alive.") == std::string::npos;
  }
  EXPECT_GT(blobs, 0);
  EXPECT_EQ(manifests, 1);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return activityCount(src.ID, "cloud_sync.completed") == 1; }));
}

TEST_F(CloudUploadRun, FastFailureIsNotOverwritten) {
  // No backend 99: the upload fails at once, before the run has recorded
  // its "syncing" target; the target still ends "failed".
  auto local = db.dir.path() / "repo";
  auto src = makeSource("docs", {local.string(), "cloud://99/x"});
  ASSERT_TRUE(svc->BackupSource(bg, src.ID, "manual").ok());
  // The activity is awaited, not the status: a poll for "failed" could pass on an early value that
  // a late "syncing" record then replaces.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return activityCount(src.ID, "cloud_sync.backend_not_found") == 1; }));
  EXPECT_EQ(Status("cloud://99/x"), "failed");
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM pending_syncs"), 0);
}

TEST_F(CloudUploadRun, EncryptedLocalWithoutRemoteKeyUploadsNothing) {
  auto local = db.dir.path() / "sealed";
  ASSERT_TRUE(ombrel::simple::InitRepoWithPassword(local.string(), "dev1", "pw").ok());
  auto key = ombrel::simple::UnlockRepoWithPassword(local.string(), "pw");
  ASSERT_TRUE(key.ok());
  // The key is stored under the local path only. Nothing is stored for the cloud path, which is
  // the case under test.
  ASSERT_TRUE(keys->SaveKey(bg, local.string(), key->view()).ok());
  auto src = makeSource("docs", {local.string(), Repo("plain")});
  ASSERT_TRUE(svc->BackupSource(bg, src.ID, "manual").ok());
  ASSERT_TRUE(base::testing::WaitUntil([&] { return Status(Repo("plain")) == "failed"; })) << Status(Repo("plain"));
  // Not even the config object may be there.
  EXPECT_TRUE(factory->BackendFor("nas", "plain")->Keys().empty());
  ASSERT_TRUE(base::testing::WaitUntil([&] { return activityCount(src.ID, "cloud_sync.failed") == 1; }));
}

}  // namespace
}  // namespace tarnel::services::testing
