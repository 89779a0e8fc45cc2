// Fakes of the services the maintenance families call that this program
// does not build yet (the patrol, the cross-repository guard, the
// oversight service), a retention fake that refuses deletions while its
// ransomware lock is engaged and can hold a cloud collection, and a pin
// and note store behind the snapshot service. Safe from several tasks at
// once. Tests only.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/app/testing/test_fakes.h"
#include "pkg/base/task.h"
#include "pkg/domain/crossrepo/crossrepo.h"
#include "pkg/domain/oversight/service.h"
#include "pkg/domain/patrol/patrol.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/domain/snapshot/unimplemented.h"

namespace tarnel::api::testing {

// The patrol with its one-slot trigger queue; the test plays the patrol
// loop by taking signals from `trigger`.
class FakePatrol : public patrol::Service {
 public:
  // Holds one signal, which stays until the test takes it.
  base::Channel<bool> trigger{1};
  std::mutex mu;
  patrol::PatrolStatus status;
  patrol::PatrolHistoryPage history;
  std::vector<std::tuple<int64_t, int64_t, int64_t>> historyCalls;  // source, limit, offset
  std::vector<patrol::VerifyAlert> verifyAlerts;
  base::Time lastVerify;
  // An id listed here fails on each retry until the test removes it.
  std::map<int64_t, base::Error> retryErrors;
  std::vector<int64_t> retried;
  // The answer of RetryAllPendingSyncs, set by the test and not derived from `retried`.
  int64_t retryAllCount = 0;

  patrol::PatrolStatus GetStatus() override {
    std::lock_guard l(mu);
    return status;
  }
  // The result of TrySend is dropped, so the caller is not told whether the signal found room in
  // the queue.
  void Trigger() override { trigger.TrySend(true); }
  base::Result<patrol::PatrolHistoryPage> ListPatrolHistory(const base::Context&, int64_t source_id, int64_t limit,
                                                            int64_t offset) override {
    std::lock_guard l(mu);
    // The limit and offset are only recorded; the same scripted page comes back for each call, so
    // paging is checked through these tuples.
    historyCalls.emplace_back(source_id, limit, offset);
    return history;
  }
  std::vector<patrol::VerifyAlert> GetVerifyAlerts() override {
    std::lock_guard l(mu);
    return verifyAlerts;
  }
  base::Time GetLastVerifyTime() override {
    std::lock_guard l(mu);
    return lastVerify;
  }
  base::Status RetryPendingSync(const base::Context&, int64_t id) override {
    std::lock_guard l(mu);
    // A scripted failure returns before the id is recorded, so `retried` holds only the retries
    // that succeeded.
    if (auto it = retryErrors.find(id); it != retryErrors.end()) return it->second;
    retried.push_back(id);
    return base::OkStatus();
  }
  base::Result<int64_t> RetryAllPendingSyncs(const base::Context&) override {
    std::lock_guard l(mu);
    return retryAllCount;
  }
  base::Result<sync::PendingSync> RetrySnapshotSync(const base::Context&, int64_t source_id,
                                                    const std::string& repo_path,
                                                    const std::string& snapshot_timestamp) override {
    // Only cloud paths can be retried. The record built below echoes the arguments under the fixed
    // ID 77 and is not stored, so no lock is taken.
    if (!repository::IsCloudPath(repo_path)) return base::Error("cloud sync retry function not configured");
    sync::PendingSync p;
    p.ID = 77;
    p.SourceID = source_id;
    p.RepoPath = repo_path;
    p.SnapshotTimestamp = snapshot_timestamp;
    return p;
  }
};

// The guard, recording its calls.
class FakeGuard : public crossrepo::Guard {
 public:
  std::mutex mu;
  std::vector<crossrepo::Alert> alerts;
  // Empty until SetConfig is called, which tells "never configured" from "configured with zeros".
  // The order is that of SetConfig's parameters: enabled, hourly, daily, max, pct.
  std::optional<std::tuple<bool, int64_t, int64_t, int64_t, int64_t>> config;
  std::vector<std::string> recoveredNames;
  // While this is empty, ReadConfigSnapshot fails as if the file were missing.
  std::optional<crossrepo::ConfigSnapshot> snapshot;
  std::string vaultPassword;  // the password ReadConfigVault accepts
  // Three states: empty when no restore ran, false for a restore without a vault, true for one
  // with it.
  std::optional<bool> restoredWithVault;

  void SetConfig(bool enabled, int64_t hourly, int64_t daily, int64_t max, int64_t pct) override {
    std::lock_guard l(mu);
    config = std::make_tuple(enabled, hourly, daily, max, pct);
  }
  std::vector<crossrepo::Alert> GetAlerts() override {
    std::lock_guard l(mu);
    return alerts;
  }
  void ClearAlerts() override {
    std::lock_guard l(mu);
    alerts.clear();
  }
  crossrepo::GuardResult RecoverAll(const base::Context&, int64_t, const std::string&,
                                    const std::vector<std::string>& names) override {
    std::lock_guard l(mu);
    // Each call replaces the names of the one before. The count follows from the list alone: three
    // names report 3 recovered, an empty list 0.
    recoveredNames = names;
    crossrepo::GuardResult r;
    r.Recovered = static_cast<int64_t>(names.size());
    return r;
  }
  // The same fixed counts on each call; no member is touched, so no lock is needed.
  crossrepo::GuardResult Replicate(const base::Context&) override { return crossrepo::GuardResult{3, 1, 0, 0}; }
  // Fails on each call, so through this fake a caller only reaches its error branch.
  base::Result<int64_t> WriteVaultSnapshot(const base::Context&, const base::SecretBytes&) override {
    return base::Error("disk full");
  }
  base::Result<crossrepo::ConfigSnapshot> ReadConfigSnapshot(const base::Context&, const std::string&) override {
    std::lock_guard l(mu);
    if (!snapshot) return base::Error("read config snapshot: no such file");
    return *snapshot;
  }
  base::Result<crossrepo::ConfigVault> ReadConfigVault(const base::Context&, const std::string&,
                                                       const base::SecretBytes& password) override {
    std::lock_guard l(mu);
    // The path plays no part; the password alone decides. A match gives an empty vault, so tests
    // can check that it was passed on but not what it holds.
    if (base::AsString(password.view()) != vaultPassword) return base::Error("decrypt failed (wrong password?)");
    return crossrepo::ConfigVault{};
  }
  base::Result<crossrepo::ConfigRestoreResult> RestoreConfigSnapshot(
      const base::Context&, const crossrepo::ConfigSnapshot& s,
      const std::optional<crossrepo::ConfigVault>& v) override {
    std::lock_guard l(mu);
    restoredWithVault = v.has_value();
    crossrepo::ConfigRestoreResult r;
    // Nothing is created; the numbers come from the input. A snapshot with two sources and a vault
    // reports 2 sources and 1 key, whatever the vault contains, and without a vault 0 keys.
    r.SourcesCreated = static_cast<int64_t>(s.Sources.size());
    r.KeysRestored = v ? 1 : 0;
    return r;
  }
};

// The oversight service with scripted answers.
class FakeOversight : public oversight::Service {
 public:
  // Guards the two lists below. The health and repair answers are built from their arguments alone
  // and do not lock.
  std::mutex mu;
  std::vector<oversight::Alert> active;
  std::vector<std::string> resolved;
  base::Result<oversight::SystemHealth> CheckAll(const base::Context&) override {
    oversight::SystemHealth h;
    h.OverallScore = 100;
    h.OverallHealthy = true;
    return h;
  }
  base::Result<std::vector<oversight::Alert>> GetActiveAlerts(const base::Context&) override {
    std::lock_guard l(mu);
    return active;
  }
  base::Result<oversight::BackupHealth> GetBackupHealth(const base::Context&, int64_t id) override {
    // Source 1 is the only one that exists here, which gives tests both a found and a missing
    // source. GetRetentionHealth makes no such check and answers for any id.
    if (id != 1) return base::Error("get source: not found");
    oversight::BackupHealth h;
    h.SourceID = id;
    return h;
  }
  base::Result<oversight::RetentionHealth> GetRetentionHealth(const base::Context&, int64_t id) override {
    oversight::RetentionHealth h;
    h.SourceID = id;
    h.Policy = "smart";
    return h;
  }
  base::Result<oversight::GCHealth> GetGCHealth(const base::Context&, const std::string& path) override {
    oversight::GCHealth h;
    h.RepoPath = path;
    return h;
  }
  base::Result<oversight::RepairResult> RepairMissingBlobs(const base::Context&, const std::string& path) override {
    // Only the path is filled in; the other fields keep their defaults and no repository is
    // opened.
    oversight::RepairResult r;
    r.RepoPath = path;
    return r;
  }
  base::Status ResolveAlert(const base::Context&, const std::string& id) override {
    std::lock_guard l(mu);
    for (auto& a : active) {
      if (a.ID == id) {
        // The alert stays in `active`, so resolving it twice succeeds twice and records its id
        // twice. An unknown id records nothing.
        resolved.push_back(id);
        return base::OkStatus();
      }
    }
    return base::Errorf("alert %s not found", id);
  }
};

// FakeRetention that refuses, like the real service, every deletion while
// the ransomware lock is engaged, can fail storing the lock, can hold a
// cloud collection until released and scripts its verifications.
class GuardedRetention : public app::testing::FakeRetention {
 public:
  // Makes SetRansomwareLock fail before the state changes.
  bool failLockStore = false;
  // Verification outcomes by path: a result, an error text, or "throw".
  std::map<std::string, retention::VerifyRepoResult> verifyResults;
  // A path found here fails even if it also has an entry in `verifyResults`. The exact text
  // "throw" raises an exception instead of returning an error.
  std::map<std::string, std::string> verifyFailures;
  // Paths whose verification waits until release(path).
  std::map<std::string, bool> verifyHeld;
  // Holds real cloud collections only; dry runs go through.
  bool holdCloudGC = false;
  // The cloud collection of this backend throws.
  int64_t crashCloudID = 0;
  // Raised before a collection can be held or crash, while `cloudGCEnded` is raised after its
  // result is there. Started 1 and ended 0 therefore means that a collection is running, held or
  // has crashed.
  int cloudGCStarted = 0;
  int cloudGCEnded = 0;
  // Used with the inherited `mu` for all waits of this class. Their conditions differ, so each
  // change is announced with notify_all; waking a single waiter could pick one whose condition is
  // still false.
  std::condition_variable cv;

  void release(const std::string& path) {
    std::lock_guard l(mu);
    // May also come before the verification starts, which then does not wait at all.
    verifyHeld[path] = false;
    cv.notify_all();
  }
  void releaseCloudGC() {
    std::lock_guard l(mu);
    // Stays off for later collections until the test sets it again.
    holdCloudGC = false;
    cv.notify_all();
  }
  // Waits until the counters say so (the background tasks run on their own
  // threads); false after 10 s.
  template <class Pred>
  bool waitFor(Pred pred) {
    // The predicate runs with `mu` held: it may read the counters directly, but calling a method
    // that locks `mu` from it would deadlock. It is checked again only on a notification or at the
    // end of the time, so it suits state whose changes are announced on `cv`.
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return pred(); });
  }

  base::Status SetRansomwareLock(const base::Context& ctx, bool locked) override {
    {
      // The inner block lets go of `mu` before the base method runs. A std::mutex cannot be locked
      // twice by one thread, so holding it across the call would hang if the base locks it as
      // well.
      std::lock_guard l(mu);
      if (failLockStore) return base::Error("store ransomware lock: disk full");
    }
    return FakeRetention::SetRansomwareLock(ctx, locked);
  }
  base::Result<retention::RetentionResult> Apply(const base::Context& ctx, int64_t id, const std::string& policy,
                                                 const std::string& custom, bool dry_run) override {
    // Dry runs are refused here too, unlike in RunGCWithParams, where a dry run passes while the
    // lock is engaged.
    if (IsRansomwareLocked()) {
      return base::Error::OfKind(
          retention::ErrDeletionLocked,
          "retention blocked: ransomware lock is active -- manifest deletion suspended for data protection");
    }
    return FakeRetention::Apply(ctx, id, policy, custom, dry_run);
  }
  base::Result<int64_t> DeleteSnapshots(const base::Context&, int64_t, const std::string&,
                                        const std::vector<int64_t>& times) override {
    if (IsRansomwareLocked()) {
      return base::Error::OfKind(retention::ErrDeletionLocked, "delete blocked: ransomware lock is active");
    }
    // Nothing is deleted and the base is not called; the answer is the number of times asked for,
    // so three times report 3 even if none of them exists.
    return static_cast<int64_t>(times.size());
  }
  base::Result<retention::GCResult> RunGCWithParams(const base::Context& ctx, const std::string& path,
                                                    const retention::SafetyParams& params) override {
    // The dry-run setting is taken from the parameters, so a preview still works under the lock
    // and only a real collection is refused.
    if (IsRansomwareLocked() && !params.DryRun) {
      return base::Error::OfKind(
          retention::ErrDeletionLocked,
          "GC blocked: ransomware lock is active -- blob deletion suspended for data protection");
    }
    return FakeRetention::RunGCWithParams(ctx, path, params);
  }
  base::Result<retention::GCResult> RunCloudGCWithParams(const base::Context& ctx, int64_t id,
                                                         const retention::SafetyParams& params) override {
    {
      std::unique_lock l(mu);
      ++cloudGCStarted;
      // Announced before the crash and the hold, so a test in waitFor sees the start even if the
      // collection never ends.
      cv.notify_all();
      // Unwinding releases the mutex. The end is not counted, so `cloudGCStarted` stays one ahead
      // of `cloudGCEnded` after a crash.
      if (id == crashCloudID) throw std::runtime_error("cloud listing corrupted");
      // Has no time limit: a test that sets `holdCloudGC` must call releaseCloudGC, or the task's
      // thread never finishes.
      cv.wait(l, [&] { return !holdCloudGC || params.DryRun; });
    }
    // Called without `mu`, which is taken again only to count the end. A failed result counts as
    // ended too.
    auto res = FakeRetention::RunCloudGCWithParams(ctx, id, params);
    std::lock_guard l(mu);
    ++cloudGCEnded;
    cv.notify_all();
    return res;
  }
  base::Result<retention::VerifyRepoResult> VerifyRepo(const base::Context&, const std::string& path) override {
    std::unique_lock l(mu);
    // Looking up an unknown path inserts false, so only paths that the test marked as held wait.
    // This wait has no time limit either and needs release(path).
    cv.wait(l, [&] { return !verifyHeld[path]; });
    if (auto it = verifyFailures.find(path); it != verifyFailures.end()) {
      if (it->second == "throw") throw std::runtime_error("index out of range");
      return base::Error(it->second);
    }
    if (auto it = verifyResults.find(path); it != verifyResults.end()) return it->second;
    // A path with no script verifies successfully with a default result.
    return retention::VerifyRepoResult{};
  }
};

// The pins and notes of the snapshot service, kept in memory.
class FakePinsAndNotes : public snapshot::UnimplementedService {
 public:
  std::mutex mu;
  std::vector<snapshot::Pin> pins;
  // Filled by the test directly, since no method defined here adds a note.
  std::vector<snapshot::SnapshotNote> notes;

  base::Result<std::vector<snapshot::Pin>> ListPins(const base::Context&, int64_t source_id,
                                                    const std::string& repo_path) override {
    std::lock_guard l(mu);
    std::vector<snapshot::Pin> out;
    for (const auto& p : pins) {
      // An empty repository path means all repositories of the source; otherwise the path has to
      // match exactly.
      if (p.SourceID == source_id && (repo_path.empty() || p.RepoPath == repo_path)) out.push_back(p);
    }
    return out;
  }
  base::Status Pin(const base::Context&, int64_t source_id, const std::string& repo_path, int64_t t,
                   const std::string& note) override {
    std::lock_guard l(mu);
    for (const auto& p : pins) {
      // Source, repository and time together form the key, so the same time may be pinned once in
      // each repository. The check and the insertion share one lock, so of two concurrent pins
      // with the same key only one succeeds.
      if (p.SourceID == source_id && p.RepoPath == repo_path && p.SnapshotTime == t) {
        return base::Error("insert pin: UNIQUE constraint failed");
      }
    }
    pins.push_back({source_id, repo_path, t, note, 0});
    return base::OkStatus();
  }
  base::Status Unpin(const base::Context&, int64_t source_id, const std::string& repo_path, int64_t t) override {
    std::lock_guard l(mu);
    // Removing a pin that does not exist changes nothing and still reports success.
    std::erase_if(pins, [&](const snapshot::Pin& p) {
      return p.SourceID == source_id && p.RepoPath == repo_path && p.SnapshotTime == t;
    });
    return base::OkStatus();
  }
  base::Result<std::vector<snapshot::SnapshotNote>> ListNotes(const base::Context&, int64_t source_id) override {
    std::lock_guard l(mu);
    std::vector<snapshot::SnapshotNote> out;
    for (const auto& n : notes) {
      if (n.SourceID == source_id) out.push_back(n);
    }
    return out;
  }
  base::Result<int64_t> UpdateNoteSource(const base::Context&, int64_t source_id, const std::string& from,
                                         const std::string& to) override {
    std::lock_guard l(mu);
    int64_t n = 0;
    for (auto& note : notes) {
      // With notes from "a", "a" and "b", a change from "a" to "c" returns 2; repeating it returns
      // 0, because nothing matches any more. Notes of other sources are left alone.
      if (note.SourceID == source_id && note.Source == from) {
        note.Source = to;
        ++n;
      }
    }
    return n;
  }
};

}  // namespace tarnel::api::testing
