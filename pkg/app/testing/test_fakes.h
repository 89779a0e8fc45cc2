// In-memory stand-ins for the stores and services that the start-up work
// calls, with switches that make single reads or writes fail. Tests only.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/backup/testing/fake_service.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/domain/cloud/service.h"
#include "pkg/domain/cloud/unimplemented.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/repository/service.h"
#include "pkg/domain/repository/unimplemented.h"
#include "pkg/domain/retention/service.h"
#include "pkg/domain/source/service.h"
#include "pkg/domain/source/source.h"
#include "pkg/domain/source/testing/fake_source_repo.h"
#include "pkg/domain/source/unimplemented.h"

namespace tarnel::app::testing {

// The text a log line shows for its message m, to look for in captured logs.
inline std::string Msg(const std::string& m) { return "msg=\"" + m + "\""; }

using base::testing::WaitUntil;

// The error converts to a failed Status as well as to a failed Result, so one helper serves both
// kinds of return and the assignable dedup field.
inline base::Error Boom(const std::string& what = "boom") { return base::Error(what); }

using FakeSourceRepo = source::testing::FakeSourceRepo;

// Keeps repository records in the order they were added. The methods take mu themselves and it is
// not recursive, so a caller must not hold it while calling them. The public fields are plain
// data: a test that touches them while other threads run has to lock mu itself.
class FakeRepositoryRepo : public repository::RepositoryRepo {
 public:
  // Seeds a record directly and, unlike Create, does not check for an existing path; adding the
  // same path twice gives two records.
  void Add(const std::string& path, int64_t unreachable_at = 0, const std::string& msg = "") {
    std::lock_guard l(mu);
    repository::Repository r;
    r.ID = ++nextID_;
    r.Path = path;
    r.UnreachableAt = unreachable_at;
    r.UnreachableMsg = msg;
    repos_.push_back(r);
  }
  // Returns the paths in insertion order, so a record that was deleted and created again moves to
  // the end.
  std::vector<std::string> PathsNow() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& r : repos_) out.push_back(r.Path);
    return out;
  }
  // Hands out a copy, so later changes to the stored record do not show in a result taken earlier.
  std::optional<repository::Repository> Find(const std::string& path) {
    std::lock_guard l(mu);
    for (auto& r : repos_)
      if (r.Path == path) return r;
    return std::nullopt;
  }

  bool failList = false;
  int markUnreachableCalls = 0;
  int markReachableCalls = 0;
  // Paths in the order Delete was called, including paths that had no record.
  std::vector<std::string> deleted;
  std::mutex mu;

  base::Status Create(const base::Context&, repository::Repository* r) override {
    std::lock_guard l(mu);
    // Paths are unique here as in the database, so a repair that creates a path already present
    // gets an error and not a second record.
    for (auto& e : repos_)
      if (e.Path == r->Path) return Boom("repository create: UNIQUE constraint failed");
    // The id is set before the record is copied into the list, so the caller's object and the
    // stored one carry the same id. A refused duplicate uses up no id.
    r->ID = ++nextID_;
    repos_.push_back(*r);
    return base::OkStatus();
  }
  base::Status Delete(const base::Context&, const std::string& path) override {
    std::lock_guard l(mu);
    deleted.push_back(path);
    repos_.erase(std::remove_if(repos_.begin(), repos_.end(), [&](auto& r) { return r.Path == path; }), repos_.end());
    return base::OkStatus();
  }
  base::Result<std::optional<repository::Repository>> GetByPath(const base::Context&,
                                                                const std::string& path) override {
    std::lock_guard l(mu);
    for (auto& r : repos_)
      if (r.Path == path) return std::optional<repository::Repository>(r);
    // A missing path is a successful result holding an empty optional, which callers can tell
    // apart from a failed read. The failList switch has no effect here.
    return std::optional<repository::Repository>();
  }
  base::Result<std::vector<repository::Repository>> List(const base::Context&) override {
    std::lock_guard l(mu);
    if (failList) return Boom("repository list query failed");
    return repos_;
  }
  base::Status MarkReachable(const base::Context&, const std::string& path) override {
    std::lock_guard l(mu);
    // Counts calls and not changes: a path without a record raises the counter too and still
    // answers OK.
    ++markReachableCalls;
    for (auto& r : repos_)
      if (r.Path == path) {
        r.UnreachableAt = 0;
        r.UnreachableMsg.clear();
      }
    return base::OkStatus();
  }
  base::Status MarkUnreachable(const base::Context&, const std::string& path, const std::string& message) override {
    std::lock_guard l(mu);
    ++markUnreachableCalls;
    for (auto& r : repos_)
      if (r.Path == path) {
        // The counter was raised just above, so the marks run 1001, 1002 and so on. They differ
        // from call to call and are not 0, the value MarkReachable sets.
        r.UnreachableAt = 1000 + markUnreachableCalls;
        r.UnreachableMsg = message;
      }
    return base::OkStatus();
  }
  base::Status UpdateDisplayName(const base::Context&, const std::string&, const std::string&) override {
    // Accepted without being stored; a test cannot read a new display name back.
    return base::OkStatus();
  }
  base::Status UpdateEncrypted(const base::Context&, const std::string&, bool) override { return base::OkStatus(); }

 private:
  std::vector<repository::Repository> repos_;
  int64_t nextID_ = 0;
};

// Keeps the backends by id in an ordered map, so a listing comes in ascending id order whatever
// the order of adding. The switches separate a failed listing, a row that cannot be read and a
// failed single look-up, because callers must delete nothing in each of these cases.
class FakeCloudBackendRepo : public repository::CloudBackendRepo {
 public:
  // Adding a second backend with the same id replaces the first.
  void Add(repository::CloudBackend b) {
    std::lock_guard l(mu);
    backends_[b.ID] = std::move(b);
  }
  bool Has(int64_t id) {
    std::lock_guard l(mu);
    return backends_.count(id) > 0;
  }
  // Throws for an id that is not stored, so a test that is unsure should ask Has first.
  repository::CloudBackend Get(int64_t id) {
    std::lock_guard l(mu);
    return backends_.at(id);
  }
  void Remove(int64_t id) {
    std::lock_guard l(mu);
    backends_.erase(id);
  }

  bool failList = false;
  // Affects both List and GetByID, whereas failGet below affects GetByID alone.
  std::set<int64_t> unreadable;  // rows whose settings cannot be unsealed
  std::set<int64_t> failGet;     // look-ups that fail in the database
  std::mutex mu;

  base::Result<std::vector<repository::CloudBackend>> List(const base::Context&) override {
    std::lock_guard l(mu);
    if (failList) return Boom("cloud backend list query failed");
    // One id in the set fails the whole listing, whether or not such a backend is stored; no
    // partial list is returned that could make the remaining ones look complete.
    if (!unreadable.empty())
      return base::Error::OfKind(repository::ErrCloudBackendUnreadable, "cloud backend unreadable");
    std::vector<repository::CloudBackend> out;
    for (auto& [id, b] : backends_) out.push_back(b);
    return out;
  }
  base::Result<std::optional<repository::CloudBackend>> GetByID(const base::Context&, int64_t id) override {
    std::lock_guard l(mu);
    // Checked before the unreadable set, so an id in both answers with the plain database error.
    if (failGet.count(id)) return Boom("database is locked");
    if (unreadable.count(id))
      return base::Error::OfKind(repository::ErrCloudBackendUnreadable, "cloud backend unreadable");
    auto it = backends_.find(id);
    // Success with an empty optional means that the backend does not exist. This is the one answer
    // that lets a repository count as orphaned, so it must stay distinct from the two errors
    // above.
    if (it == backends_.end()) return std::optional<repository::CloudBackend>();
    return std::optional<repository::CloudBackend>(it->second);
  }
  base::Status Update(const base::Context&, const repository::CloudBackend& b) override {
    std::lock_guard l(mu);
    // Stores the backend even if the id was not there before, so an update of a missing row does
    // not fail.
    backends_[b.ID] = b;
    return base::OkStatus();
  }
  base::Status Create(const base::Context&, repository::CloudBackend*) override { return Boom("not used"); }
  base::Result<int64_t> Deduplicate(const base::Context&) override { return int64_t{0}; }
  base::Status Delete(const base::Context&, int64_t id) override {
    // Remove takes the lock; locking mu here as well would block on the same non-recursive mutex.
    Remove(id);
    return base::OkStatus();
  }

 private:
  std::map<int64_t, repository::CloudBackend> backends_;
};

// Lists, cloud adds and source registration work on the fake store; every
// other operation answers "not implemented".
class FakeRepositoryService : public repository::UnimplementedService {
 public:
  explicit FakeRepositoryService(std::shared_ptr<FakeRepositoryRepo> repo) : repo_(std::move(repo)) {}
  // The arguments as the caller passed them, before the path is formatted, so a test can see what
  // was trimmed and what was not.
  struct AddCloudCall {
    int64_t id;
    std::string basePath;
    std::string password;
    bool encrypt;
  };
  // Written without a lock, as are the other fields of this class, so it is meant for calls from
  // one thread at a time.
  std::vector<AddCloudCall> addCloud;
  // Separate from the store's own failList. List fails if either is set, but with only this one
  // set the store can still be read directly.
  bool failList = false;
  // AddCloud waits until its context ends and fails with its error, as
  // over an unreachable endpoint.
  bool hangAddCloud = false;
  int autoRegisterCalls = 0;

  base::Result<std::vector<repository::Repository>> List(const base::Context& ctx) override {
    if (failList) return Boom("list repositories");
    return repo_->List(ctx);
  }
  base::Result<repository::Repository> AddCloud(const base::Context& ctx, int64_t backend_id,
                                                const std::string& base_path, const std::string& password,
                                                bool encrypt) override {
    // Recorded before anything can fail, so the size counts attempts, including those that hang or
    // meet a duplicate.
    addCloud.push_back({backend_id, base_path, password, encrypt});
    if (hangAddCloud) {
      // Blocks until the context is cancelled or its deadline passes. A test that sets
      // hangAddCloud must provide one of the two, or the call does not return.
      ctx.Wait();
      // Wraps the context's error behind a prefix; for a deadline the text reads "upload repo
      // config: context deadline exceeded".
      return base::Errorf("upload repo config: %w", ctx.Err().error());
    }
    repository::Repository r;
    r.Path = repository::FormatCloudPath(backend_id, base_path);
    r.Type = "cloud";
    // Create also fills in the id, so the record returned below is the one stored. A path that is
    // already registered comes back as the store's error.
    auto st = repo_->Create(ctx, &r);
    if (!st.ok()) return st.error();
    return r;
  }
  base::Status AutoRegisterFromSources(const base::Context&) override {
    // Only counts the call; no repository is registered from the sources.
    ++autoRegisterCalls;
    return base::OkStatus();
  }

 private:
  std::shared_ptr<FakeRepositoryRepo> repo_;
};

// Deletes from the backend store it shares with the container, so a removed backend is gone for
// later look-ups too. Deduplication removes nothing and merely hands back the prepared answer.
class FakeCloudService : public cloud::UnimplementedService {
 public:
  explicit FakeCloudService(std::shared_ptr<FakeCloudBackendRepo> repo) : repo_(std::move(repo)) {}
  std::vector<int64_t> deleted;
  // Holds either a number of removed duplicates or an error, and a test may change it between two
  // starts.
  base::Result<int64_t> dedup = int64_t{0};

  base::Result<int64_t> DeduplicateBackends(const base::Context&) override { return dedup; }
  base::Status Delete(const base::Context&, int64_t id) override {
    // Recorded even if no such backend is stored, so the list shows what was asked for and in
    // which order.
    deleted.push_back(id);
    repo_->Remove(id);
    return base::OkStatus();
  }

 private:
  std::shared_ptr<FakeCloudBackendRepo> repo_;
};

// Reads go to the fake store; detaching works on it; every other change
// answers "not implemented", so a test that needs one notices.
class FakeSourceService : public source::UnimplementedService {
 public:
  explicit FakeSourceService(std::shared_ptr<FakeSourceRepo> repo) : repo_(std::move(repo)) {}
  // Affects only DetachRepository; the reads follow the switches of the store.
  bool fail = false;
  std::vector<std::string> detached;

  base::Status CheckDeleteConflict(const base::Context&, int64_t, const std::vector<std::string>&) override {
    // Reports no conflict for whatever paths are given, so deletions are not held up here.
    return base::OkStatus();
  }
  base::Result<std::optional<source::Source>> GetByCloudID(const base::Context& ctx, const std::string& id) override {
    return repo_->GetByCloudID(ctx, id);
  }
  base::Result<std::optional<source::Source>> GetByID(const base::Context& ctx, int64_t id) override {
    auto s = repo_->GetByID(ctx, id);
    // The store keeps the paths apart from the source record, so they are added here. The two
    // tests come first because the result may be an error or an empty optional, and neither has a
    // source to fill.
    if (s.ok() && *s) (*s)->RepoPaths = repo_->Paths(id);
    return s;
  }
  base::Result<std::optional<source::Source>> GetByPath(const base::Context& ctx, const std::string& path) override {
    return repo_->GetByPath(ctx, path);
  }
  base::Result<std::vector<source::Source>> List(const base::Context& ctx) override { return repo_->List(ctx); }
  base::Result<std::vector<source::Source>> ListEnabled(const base::Context& ctx) override {
    return repo_->ListEnabled(ctx);
  }

  base::Result<source::DetachResult> DetachRepository(const base::Context& ctx, const std::string& repo_path) override {
    // Noted before the failure switch is looked at, so failed attempts appear in the list as well.
    detached.push_back(repo_path);
    if (fail) return Boom("list sources");
    source::DetachResult res;
    auto all = repo_->List(ctx);
    for (auto& s : *all) {
      auto paths = repo_->Paths(s.ID);
      auto it = std::remove(paths.begin(), paths.end(), repo_path);
      // Nothing matched, so the source is neither written nor counted; otherwise the store's count
      // of path writes would include untouched sources.
      if (it == paths.end()) continue;
      paths.erase(it, paths.end());
      (void)repo_->SetRepoPaths(ctx, s.ID, paths);
      ++res.SourcesUpdated;
    }
    return res;
  }

 private:
  std::shared_ptr<FakeSourceRepo> repo_;
};

// Records what the retention work is asked to do and answers from tables filled by the test. For
// garbage collection an entry in the error table wins over one in the result table, and without
// either the answer is an empty success. The repository locks work through a lock table from the
// retention package, so holding and waiting can be tested.
class FakeRetention : public retention::Service {
 public:
  struct ApplyCall {
    int64_t sourceID;
    std::string policy;
    std::string custom;
    bool dryRun;
  };
  struct GCCall {
    std::string path;
    retention::SafetyParams params;
    // Stays false when only path and parameters are given, as RunGCWithParams does; the queued
    // variant passes true. Both kinds share one list, so this flag is what tells them apart.
    bool queued = false;  // through RunGCWithParamsQueued
  };
  std::mutex mu;
  std::vector<ApplyCall> applied;
  std::vector<GCCall> gc;
  std::vector<std::pair<int64_t, retention::SafetyParams>> cloudGC;
  // Keyed by source id, while gcErrors and gcResults are keyed by repository path and the two
  // cloud tables by backend id.
  std::map<int64_t, base::Error> applyErrors;
  std::map<std::string, base::Error> gcErrors;
  std::map<std::string, retention::GCResult> gcResults;
  std::map<int64_t, base::Error> cloudErrors;
  std::map<int64_t, retention::GCResult> cloudResults;
  // Called inside RunGCWithParams (after the call is recorded).
  std::function<void(const std::string&)> onGC;

  base::Result<retention::RetentionResult> Apply(const base::Context&, int64_t source_id, const std::string& policy,
                                                 const std::string& custom, bool dry_run) override {
    std::lock_guard l(mu);
    applied.push_back({source_id, policy, custom, dry_run});
    if (auto it = applyErrors.find(source_id); it != applyErrors.end()) return it->second;
    return retention::RetentionResult{};
  }
  base::Result<retention::GCResult> RunGCWithParams(const base::Context&, const std::string& path,
                                                    const retention::SafetyParams& params) override {
    std::function<void(const std::string&)> hook;
    {
      // The lock ends with this block, before the hook runs. The hook may therefore call GCPaths
      // or GCCount, which take mu themselves and would otherwise block.
      std::lock_guard l(mu);
      gc.push_back({path, params});
      // Copied under the lock, so the call below uses one fixed function even if another thread
      // replaces onGC meanwhile.
      hook = onGC;
    }
    if (hook) hook(path);
    std::lock_guard l(mu);
    // Looked up after the hook, so an error or result that the hook enters for this path already
    // applies to the current call.
    if (auto it = gcErrors.find(path); it != gcErrors.end()) return it->second;
    if (auto it = gcResults.find(path); it != gcResults.end()) return it->second;
    return retention::GCResult{};
  }
  base::Result<retention::GCResult> RunGCWithParamsQueued(const base::Context&, const std::string& path,
                                                          const retention::SafetyParams& params) override {
    std::lock_guard l(mu);
    // Does not call onGC, so a test that waits inside the hook sees only the calls that are not
    // queued.
    gc.push_back({path, params, true});
    if (auto it = gcErrors.find(path); it != gcErrors.end()) return it->second;
    if (auto it = gcResults.find(path); it != gcResults.end()) return it->second;
    return retention::GCResult{};
  }
  base::Result<retention::GCResult> RunCloudGCWithParams(const base::Context&, int64_t id,
                                                         const retention::SafetyParams& params) override {
    std::lock_guard l(mu);
    // Cloud runs have a list of their own and do not appear in GCPaths or GCCount.
    cloudGC.push_back({id, params});
    if (auto it = cloudErrors.find(id); it != cloudErrors.end()) return it->second;
    if (auto it = cloudResults.find(id); it != cloudResults.end()) return it->second;
    return retention::GCResult{};
  }
  // Source-data deletions: recorded; each answers deleteCounts (0 by
  // default) or deleteErrors.
  std::vector<std::pair<std::string, std::string>> deletions;
  std::map<std::string, int64_t> deleteCounts;
  std::map<std::string, base::Error> deleteErrors;
  base::Result<int64_t> DeleteSourceDataByCloudID(const base::Context&, const std::string& path,
                                                  const std::string& cloud_id) override {
    std::lock_guard l(mu);
    // Recorded as path and cloud id before the answer is chosen, so failed deletions are listed
    // too.
    deletions.push_back({path, cloud_id});
    if (auto it = deleteErrors.find(path); it != deleteErrors.end()) return it->second;
    auto it = deleteCounts.find(path);
    return it == deleteCounts.end() ? int64_t{0} : it->second;
  }
  // Paths in call order, direct and queued runs together, with repeats kept.
  std::vector<std::string> GCPaths() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& c : gc) out.push_back(c.path);
    return out;
  }
  size_t GCCount() {
    std::lock_guard l(mu);
    return gc.size();
  }

  // The rest of the service: locks in a table of their own, the deletion
  // lock as a flag, every other operation an empty answer.
  std::shared_ptr<retention::RepoOpLocker> locks = retention::NewRepoOpLocks();
  // Only stored and read back; the deletion methods of this fake do not look at it.
  bool ransomwareLocked = false;
  base::Result<retention::ReleaseFunc> AcquireRepoOpLock(const std::string& key, const std::string& op) override {
    return locks->AcquireRepoOpLock(key, op);
  }
  base::Result<retention::ReleaseFunc> AcquireRepoOpLockWait(const base::Context& ctx, const std::string& key,
                                                             const std::string& op) override {
    // Called without holding mu, because the wait can last until another operation lets go of the
    // lock, and the recording methods must stay usable meanwhile.
    return locks->AcquireRepoOpLockWait(ctx, key, op);
  }
  // Follows the locks that are held, not the recorded runs: a call to RunGCWithParams alone takes
  // no lock and does not change this answer.
  bool IsGCRunning() override { return locks->IsGCRunning(); }
  retention::LocalGCStatus GetLocalGCStatus(const std::string& key) override { return locks->GetLocalGCStatus(key); }
  std::optional<retention::GCStatus> GetCloudGCStatus(int64_t) override { return std::nullopt; }
  std::vector<retention::GCStatus> ListCloudGCStatuses() override { return {}; }
  retention::GCDirectivesStatus GetGCDirectivesStatus(int64_t id) override {
    retention::GCDirectivesStatus st;
    st.CloudID = std::to_string(id);
    return st;
  }
  base::Status SetRansomwareLock(const base::Context&, bool locked) override {
    std::lock_guard l(mu);
    ransomwareLocked = locked;
    return base::OkStatus();
  }
  bool IsRansomwareLocked() override {
    std::lock_guard l(mu);
    return ransomwareLocked;
  }
  base::Result<retention::RetentionAndGCResult> RunRetentionAndGC(const base::Context&, int64_t, const std::string&,
                                                                  const std::string&,
                                                                  const retention::SafetyParams&) override {
    return retention::RetentionAndGCResult{};
  }
  base::Result<retention::CleanupResult> CleanupExcluded(const base::Context&, int64_t, bool dry_run) override {
    // Nothing is removed, but the dry-run flag is passed back so that a caller can see which mode
    // it asked for.
    return retention::CleanupResult{0, 0, dry_run};
  }
  base::Result<retention::CleanupResult> CleanupExcludedByRepo(const base::Context&, const std::string&,
                                                               bool dry_run) override {
    return retention::CleanupResult{0, 0, dry_run};
  }
  base::Result<int64_t> DeleteSnapshots(const base::Context&, int64_t, const std::string&,
                                        const std::vector<int64_t>&) override {
    return int64_t{0};
  }
  base::Result<int64_t> CleanupOrphanedNotes(const base::Context&, int64_t) override { return int64_t{0}; }
  int64_t TrashSourceManifests(const base::Context&, int64_t, const std::vector<std::string>&) override { return 0; }
  int64_t RemoveSourceManifests(const base::Context&, int64_t, const std::vector<std::string>&) override { return 0; }
  base::Result<std::unordered_set<std::string>> ComputeAliveBlobs(const base::Context&, const std::string&) override {
    return std::unordered_set<std::string>{};
  }
  base::Result<retention::GCResult> RunGC(const base::Context& ctx, const std::string& path, bool dry_run) override {
    retention::SafetyParams p = retention::DefaultSafetyParams();
    // Starts from the default parameters and replaces only the dry-run flag. The call then goes
    // through RunGCWithParams, so it is recorded in gc, triggers onGC and uses the same answer
    // tables.
    p.DryRun = dry_run;
    return RunGCWithParams(ctx, path, p);
  }
  base::Result<retention::GCResult> RunCloudGC(const base::Context& ctx, int64_t id, bool dry_run) override {
    retention::SafetyParams p = retention::DefaultSafetyParams();
    p.DryRun = dry_run;
    // Recorded in cloudGC through the variant with parameters, with the same defaults as above.
    return RunCloudGCWithParams(ctx, id, p);
  }
  base::Result<retention::CleanupResult> CleanupCloud(const base::Context&, int64_t,
                                                      const retention::CloudCleanupOpts& opts) override {
    return retention::CleanupResult{0, 0, opts.DryRun};
  }
  base::Result<retention::MaintenanceResult> RunCloudMaintenance(const base::Context&, int64_t, bool) override {
    return retention::MaintenanceResult{};
  }
  void RecoverPendingGC(const base::Context&) override {}
  base::Result<retention::VerifyRepoResult> VerifyRepo(const base::Context&, const std::string&) override {
    return retention::VerifyRepoResult{};
  }
  void SetAuditService(std::shared_ptr<config::DeleteAuditService>) override {}
  void SetOnSnapshotsDeleted(std::function<void(int64_t, int)>) override {}
  base::Status SetV2Enabled(bool) override { return base::OkStatus(); }
  // Stays false even after SetV2Enabled(true), which accepts the value without keeping it.
  bool GetV2Enabled() override { return false; }
};

using FakeBackupService = backup::testing::FakeService;

// An enabled source without host name or repository paths; the paths are given to the store's Add
// as a separate argument. Leaving out the ids gives the empty values that the cloud id repair
// looks for.
inline source::Source MakeSource(int64_t id, std::string cloud_id = "", std::string device_id = "") {
  source::Source s;
  s.ID = id;
  s.CloudID = std::move(cloud_id);
  s.DeviceID = std::move(device_id);
  s.Enabled = true;
  s.Retention = source::kRetentionSmart;
  return s;
}

// Type and name stand both in the record and in its settings, and the two are kept equal here. The
// base path is stored only in the settings and is left as given, spaces included.
inline repository::CloudBackend MakeBackend(int64_t id, std::string name, std::string base_path = "") {
  repository::CloudBackend b;
  b.ID = id;
  b.Type = "s3";
  b.Name = std::move(name);
  b.Config.Type = "s3";
  // Copies from b.Name, since the name argument was moved from two lines above.
  b.Config.Name = b.Name;
  b.Config.BasePath = std::move(base_path);
  return b;
}

}  // namespace tarnel::app::testing
