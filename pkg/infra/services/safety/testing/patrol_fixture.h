// The patrol tests' world: a migrated database with the real repositories
// and the real sync control over it, a fake clock starting at the real
// time (the stores stamp rows with it), engine-built local repositories, a
// retention service whose verification answers what a test sets, and a
// retry function that records its calls. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/app/testing/test_fakes.h"
#include "pkg/base/clock.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/backup/testing/fake_service.h"
#include "pkg/domain/cloud/testing/fake_backend.h"
#include "pkg/domain/event/event.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/config/log_service.h"
#include "pkg/infra/services/safety/patrol_service.h"
#include "pkg/infra/services/source/source_registry_meta.h"
#include "pkg/infra/services/source/source_registry_updater.h"
#include "pkg/infra/services/sync/sync_service.h"
#include "pkg/infra/sqlite/cloud_backend_repo.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/peer_repos.h"
#include "pkg/infra/sqlite/pending_sync_repo.h"
#include "pkg/infra/sqlite/pin_repo.h"
#include "pkg/infra/sqlite/repository_repo.h"
#include "pkg/infra/sqlite/snapshot_note_repo.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/snapshot_target_repo.h"
#include "pkg/infra/sqlite/source_repo.h"
#include "pkg/infra/sqlite/sync_job_repo.h"

namespace tarnel::safety::testing {

// Runs a PatrolService over real stores in one test database, with fakes where a test has to steer
// the answers. SetUp opens the stores; the service is built from Deps() at the first Service()
// call, so a member must be replaced before that. Tests write repositories with Manifest and rows
// with AddSource, Target and SetEntry, then read the outcome through TargetStatus, Entries and the
// calls the retention and retry fakes recorded. Both fakes keep their records under a mutex, so a
// test can read them through the accessors while calls are running.
inline constexpr const char* kDevice = "dev1";

// Verification answers per repository path, and whether a collection runs.
class VerifyingRetention : public app::testing::FakeRetention {
 public:
  // The flag is atomic and read without vmu, so a test can flip it while the service is working.
  bool IsGCRunning() override { return gcRunning.load(); }
  // Records the path before choosing an answer, so failed verifications are listed too. A path in
  // both maps fails, since failures is searched first; a path in neither gets a default result.
  // Keys must equal the path text passed in.
  base::Result<retention::VerifyRepoResult> VerifyRepo(const base::Context&, const std::string& path) override {
    std::lock_guard l(vmu);
    verified.push_back(path);
    if (auto it = failures.find(path); it != failures.end()) return it->second;
    if (auto it = results.find(path); it != results.end()) return it->second;
    return retention::VerifyRepoResult{};
  }
  // Answers a copy in call order, repeats included, which stays valid while further verifications
  // come in.
  std::vector<std::string> Verified() {
    std::lock_guard l(vmu);
    return verified;
  }
  std::mutex vmu;
  std::map<std::string, retention::VerifyRepoResult> results;
  std::map<std::string, base::Error> failures;
  std::vector<std::string> verified;
  std::atomic<bool> gcRunning{false};
};

// Records every retry and answers from a script (OK once it is used up).
class RecordingRetry {
 public:
  struct Call {
    int64_t sourceID;
    std::string repo;
    std::string timestamp;
  };
  // The function holds a pointer to this recorder, which must therefore outlive each service it is
  // given to.
  CloudSyncRetryFunc Func() {
    return [this](const base::Context& ctx, int64_t id, const std::string& repo, const std::string& ts) {
      return run(ctx, id, repo, ts);
    };
  }
  std::vector<Call> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  // Makes every retry wait until Release (or the end of its context).
  void Hold() {
    std::lock_guard l(mu);
    held = true;
  }
  void Release() {
    {
      std::lock_guard l(mu);
      held = false;
    }
    cv.notify_all();
  }
  int Running() {
    std::lock_guard l(mu);
    return running;
  }
  // The highest overlap since construction, never reset. Overlap shows only under Hold: run keeps
  // mu for its whole length except while it waits, so without Hold the value stays at 1 however
  // many threads call.
  int MaxRunning() {
    std::lock_guard l(mu);
    return maxRunning;
  }
  // Waits (real time, up to 30 s) until n retries have started.
  bool WaitCalls(size_t n) {
    std::unique_lock l(mu);
    // Counts all calls since construction, not those since the last wait: after two earlier calls,
    // waiting for one more needs n = 3. False means the time ran out.
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return calls.size() >= n; });
  }

  // Used from the front, one status per call that finishes with its context alive. With one error
  // in it, the first such call fails and the next answers OK.
  std::vector<base::Status> script;

 private:
  // Records the call, then waits while held. The wait wakes every 20 ms because the end of a
  // context does not signal cv; it also gives up mu, which lets other calls in.
  base::Status run(const base::Context& ctx, int64_t id, const std::string& repo, const std::string& ts) {
    std::unique_lock l(mu);
    calls.push_back({id, repo, ts});
    ++running;
    maxRunning = std::max(maxRunning, running);
    // Wakes WaitCalls, which sleeps on the same condition variable as held calls.
    cv.notify_all();
    while (held && !ctx.Done()) cv.wait_for(l, std::chrono::milliseconds(20));
    --running;
    // Checked before the script, so a cancelled call leaves its entry for the next one.
    if (ctx.Done()) return ctx.Err();
    if (script.empty()) return base::OkStatus();
    base::Status st = script.front();
    script.erase(script.begin());
    return st;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  bool held = false;
  int running = 0, maxRunning = 0;
};

class PatrolFixture : public ::testing::Test {
 public:
  void SetUp() override { openStores(); }
  void TearDown() override {
    // The service goes before the log is closed, because it holds that log.
    svc.reset();
    if (logs) logs->Close();
  }

  // The sync service and the updater are built from other stores, so they come after those are
  // assigned. A service built earlier keeps the stores it was given.
  void openStores() {
    // The key is the same on each call, so stores opened again over this database get the key used
    // before.
    auto mk = [] { return base::SecretBytes(base::Bytes(32, 9)); };
    sources = sqlite::NewSourceRepo(db.db);
    snapshots = sqlite::NewSnapshotRepo(db.db);
    targets = sqlite::NewSnapshotTargetRepo(db.db);
    pending = sqlite::NewPendingSyncRepo(db.db);
    configs = sqlite::NewConfigRepo(db.db, mk);
    repos = sqlite::NewRepositoryRepo(db.db);
    clouds = sqlite::NewCloudBackendRepo(db.db, mk);
    peers = sqlite::NewPeerRepoSQLite(db.db, mk);
    pins = sqlite::NewPinRepo(db.db);
    notes = sqlite::NewSnapshotNoteRepo(db.db);
    syncs = services::NewSyncService(sqlite::NewSyncJobRepo(db.db), pending, db.db);
    logs = services::NewLogService(db.db);
    updater = services::NewSourceRegistryUpdater(sources, pins, notes, dataDir());
  }

  PatrolServiceDeps Deps() {
    // Takes the members as they are now. A test needing one different dependency can change the
    // returned struct and build its own service from it.
    PatrolServiceDeps d;
    d.sourceRepo = sources;
    d.cloudBackendRepo = clouds;
    d.backendFactory = factory;
    d.peerRepo = peers;
    d.logService = logs;
    d.events = bus;
    d.dataDir = dataDir();
    d.deviceID = kDevice;
    d.retentionSvc = retention;
    d.pendingSyncRepo = pending;
    d.syncService = syncs;
    d.cloudSyncRetryFn = retry.Func();
    d.pinRepo = pins;
    d.noteRepo = notes;
    d.snapshotRepo = snapshots;
    d.snapshotTargetRepo = targets;
    d.registryMetaFn = services::PopulateSourceRegistryMetadata;
    d.registryUpdater = updater;
    d.backups = backups;
    d.db = db.db;
    d.configRepo = configs;
    d.clock = clock;
    return d;
  }
  PatrolService& Service() {
    if (!svc) svc = NewPatrolService(Deps());
    return *svc;
  }

  std::string dataDir() { return (db.dir.path() / "data").string(); }
  std::string Folder(const std::string& name) { return (db.dir.path() / name).string(); }

  // A source over the repository paths, stored with the engine's cloud id
  // "<device>/<id>" as the API stores it.
  source::Source AddSource(const std::string& name, const std::vector<std::string>& paths, bool readOnly = false) {
    source::Source s;
    s.Name = name;
    s.Path = "/home/u/" + name;
    s.DeviceID = kDevice;
    s.Enabled = true;
    s.ReadOnly = readOnly;
    s.CreatedAt = 1'690'000'000'000'000;
    EXPECT_TRUE(sources->Create(ctx, &s).ok());
    // The cloud id contains the row id, which is known only after Create: id 7 gives "dev1/7".
    // That is why it is stored in a second step.
    s.CloudID = std::string(kDevice) + "/" + std::to_string(s.ID);
    EXPECT_TRUE(sources->UpdateCloudID(ctx, s.ID, s.CloudID).ok());
    EXPECT_TRUE(sources->SetRepoPaths(ctx, s.ID, paths).ok());
    // Keeps the returned record in line with the stored one.
    s.RepoPaths = paths;
    return s;
  }

  // A backend record "nas" of the fake factory; answers its id.
  int64_t AddBackend() {
    repository::CloudBackend b;
    b.Type = "s3";
    b.Name = "nas";
    b.Config.Type = "s3";
    b.Config.Name = "nas";
    EXPECT_TRUE(clouds->Create(ctx, &b).ok());
    return b.ID;
  }

  // Pads i + 1 to 64 hex digits, so Hash(0) ends in "01" and Hash(9) in "0a". The last byte of the
  // buffer is for the terminator.
  static std::string Hash(int i) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", i + 1);
    return buf;
  }

  // An initialised local repository at `root` holding a manifest of src at
  // `unix` seconds whose files have the chunks given (each a blob index);
  // the blobs listed in `present` are written.
  void Manifest(const std::string& root, const source::Source& src, int64_t unix,
                const std::vector<std::vector<int>>& files, const std::vector<int>& present) {
    // Repeated calls with one root add manifests to the same repository instead of initialising it
    // again.
    if (!std::filesystem::exists(ombrel::simple::ConfigPath(root))) {
      ASSERT_TRUE(ombrel::simple::InitRepo(root, kDevice).ok());
    }
    ombrel::simple::Manifest m;
    m.SourceID = src.ID;
    m.CloudID = src.CloudID;
    m.SourceName = src.Name;
    m.SourcePath = src.Path;
    m.DeviceID = kDevice;
    m.Timestamp = base::Time::FromUnix(unix).UTC().FormatRFC3339();
    auto& dir = m.Dirs[""].emplace();
    for (size_t i = 0; i < files.size(); ++i) {
      ombrel::simple::FileEntry f;
      f.Name = "f" + std::to_string(i);
      f.Size = 1;
      // A single index becomes the file's content hash; several become one-byte chunks. {{0}, {1,
      // 2}} gives f0 the content hash Hash(0) and f1 the chunks Hash(1) and Hash(2). An empty list
      // leaves a file with neither.
      if (files[i].size() == 1) {
        f.ContentHash = Hash(files[i][0]);
      } else {
        for (int c : files[i]) f.Chunks.push_back({Hash(c), 1});
      }
      dir.Files.push_back(f);
    }
    // The total equals the file count because each file is given size 1, whatever its number of
    // chunks.
    m.Stats.FileCount = static_cast<int64_t>(files.size());
    m.Stats.TotalSize = static_cast<int64_t>(files.size());
    auto saved = ombrel::simple::SaveManifestWithKey(ombrel::simple::MetaDir(root), m, {});
    // A failed assertion leaves only this helper: no blobs are written, but the calling test runs
    // on.
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    // An index used in files but left out of present is a missing blob: with files {{0}, {1, 2}}
    // and present {0, 1}, Hash(2) is absent. The names are made up, not digests of "x".
    for (int b : present) WriteBlob(root, Hash(b), "x");
  }
  // Replaces the content of an existing blob, so a test can alter one that Manifest wrote.
  static void WriteBlob(const std::string& root, const std::string& hash, const std::string& content) {
    const std::string p = ombrel::simple::BlobPath(root, hash);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  void Target(int64_t sourceID, const std::string& repo, int64_t unix, const std::string& status) {
    snapshot::Snapshot s;
    s.SourceID = sourceID;
    // Rows hold microseconds: unix 1700000000 is stored as 1700000000000000. TargetStatus scales
    // the same way, so both take the same seconds.
    s.Timestamp = unix * 1'000'000;
    // The snapshot itself is complete whatever status its target gets.
    s.Status = "complete";
    s.CreatedAt = s.Timestamp;
    ASSERT_TRUE(snapshots->Create(ctx, &s).ok());
    snapshot::SnapshotTarget t;
    t.SourceID = sourceID;
    t.RepoPath = repo;
    t.SnapshotTime = s.Timestamp;
    t.Status = status;
    t.CreatedAt = clock->Now().UnixMicro();
    ASSERT_TRUE(snapshots->UpsertTarget(ctx, t).ok());
    // Writes any other status a second time through the update call, so the final value does not
    // depend on how the upsert treats that column.
    if (status != "complete")
      ASSERT_TRUE(snapshots->UpdateTargetStatus(ctx, sourceID, repo, t.SnapshotTime, status).ok());
  }
  std::string TargetStatus(int64_t sourceID, const std::string& repo, int64_t unix) {
    // Stays empty when no row matches or the query fails, as the query's status is dropped.
    std::string out;
    (void)db.db->QueryRow(ctx,
                          "SELECT status FROM snapshot_targets WHERE source_id = ? AND repo_path = ? AND "
                          "snapshot_time = ?",
                          {sourceID, repo, unix * 1'000'000}, [&](const sqlite::Row& r) -> base::Status {
                            out = r.Text(0);
                            return base::OkStatus();
                          });
    return out;
  }
  // The stored entries, oldest first.
  std::vector<sync::PendingSync> Entries() {
    auto all = pending->ListAll(ctx, 1000, 0);
    EXPECT_TRUE(all.ok());
    // Reverses the store's listing, which is limited to 1000 entries here.
    std::vector<sync::PendingSync> out(all->rbegin(), all->rend());
    return out;
  }
  // Sets a stored entry's columns as a test needs them.
  void SetEntry(int64_t id, const std::string& status, int64_t retries, std::optional<int64_t> lastRetryAt) {
    // Writes the columns directly, so a test can set up states without going through the retries
    // that lead to them. An empty lastRetryAt becomes NULL; an unknown id changes no row.
    ASSERT_TRUE(db.db
                    ->Exec(ctx, "UPDATE pending_syncs SET status = ?, retry_count = ?, last_retry_at = ? WHERE id = ?",
                           {status, retries, lastRetryAt ? sqlite::Arg(*lastRetryAt) : sqlite::Arg(nullptr), id})
                    .ok());
  }
  // Counts back from the fake clock, so the answer moves when a test advances it. At 12:00,
  // MinutesAgo(5) is 11:55 in microseconds, the unit Target uses for its times.
  int64_t MinutesAgo(int m) { return clock->Now().Add(-std::chrono::minutes(m)).UnixMicro(); }

  base::Context ctx = base::Context::Background();
  // Declared ahead of the stores built on it, so it is destroyed after them.
  services::testing::TestDB db;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::Now());
  std::shared_ptr<source::SourceRepo> sources;
  std::shared_ptr<snapshot::SnapshotRepo> snapshots;
  std::shared_ptr<snapshot::SnapshotTargetRepo> targets;
  std::shared_ptr<sync::PendingSyncRepo> pending;
  std::shared_ptr<config::ConfigRepo> configs;
  std::shared_ptr<repository::RepositoryRepo> repos;
  std::shared_ptr<repository::CloudBackendRepo> clouds;
  std::shared_ptr<peer::PeerRepo> peers;
  std::shared_ptr<snapshot::PinRepo> pins;
  std::shared_ptr<snapshot::SnapshotNoteRepo> notes;
  std::shared_ptr<sync::Service> syncs;
  std::shared_ptr<config::LogService> logs;
  std::shared_ptr<snapshot::SourceRegistryUpdater> updater;
  std::shared_ptr<backup::testing::FakeService> backups = std::make_shared<backup::testing::FakeService>();
  std::shared_ptr<cloud::testing::FakeBackendFactory> factory = std::make_shared<cloud::testing::FakeBackendFactory>();
  std::shared_ptr<event::EventBus> bus = event::NewBus();
  std::shared_ptr<VerifyingRetention> retention = std::make_shared<VerifyingRetention>();
  RecordingRetry retry;
  std::shared_ptr<PatrolService> svc;
};

}  // namespace tarnel::safety::testing
