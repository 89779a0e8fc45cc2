// The fixture of the diagnosis tests, over the oversight fixture's real
// stores, logs, retention service and engine-built repositories: the real
// pending-sync store and source service, a backup service that reports the
// progress a test sets and records cancels and forced runs, a machine whose
// volumes and memory a test sets, a TLS provider and repairer, and the
// collector, the fifteen rules, the executor and the diagnose service built
// as at start-up.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/infra/services/diagnose/diagnose_collector.h"
#include "pkg/infra/services/diagnose/diagnose_rules.h"
#include "pkg/infra/services/diagnose/diagnose_service.h"
#include "pkg/infra/services/diagnose/repair_executor.h"
#include "pkg/infra/services/oversight/testing/oversight_fixture.h"
#include "pkg/infra/services/source/source_service.h"
#include "pkg/infra/sqlite/pending_sync_repo.h"

namespace tarnel::services::testing {

// The backup service of the diagnosis tests.
class DiagnoseBackup : public ProgressBackup {
 public:
  // Only the recorded phase decides: an id without progress isn't running, and neither is one
  // whose phase has ended, though its progress stays readable.
  bool IsRunning(int64_t id) override {
    std::lock_guard lk(mu);
    auto it = progress.find(id);
    return it != progress.end() && backup::IsRunningPhase(it->second.Phase);
  }
  // An id without progress is a successful answer holding an empty optional, not an error.
  // Otherwise the caller gets a copy, usable after the lock is released.
  base::Result<std::optional<backup::BackupProgress>> GetProgress(const base::Context&, int64_t id) override {
    std::lock_guard lk(mu);
    auto it = progress.find(id);
    if (it == progress.end()) return std::optional<backup::BackupProgress>();
    return std::optional<backup::BackupProgress>(it->second);
  }
  // Records the id and then fails in every case, even for a source that SetRunning marked as
  // running. A caller that passes the error on therefore shows it in its own answer.
  base::Status CancelBackup(const base::Context&, int64_t id) override {
    std::lock_guard lk(mu);
    cancelled.push_back(id);
    return base::Errorf("no running backup for source %d", id);
  }
  base::Status ForceFullBackup(const base::Context& ctx, int64_t id) override {
    // Fails before the base class is reached, so a refused run isn't recorded as forced.
    if (forceError) return base::Error("source is paused");
    return ProgressBackup::ForceFullBackup(ctx, id);
  }
  // Stores the phase as given; whether the source then counts as running is up to IsRunningPhase.
  // A second call for the same id overwrites the first.
  void SetRunning(int64_t id, const std::string& phase, int64_t startedAtMicros) {
    std::lock_guard lk(mu);
    progress[id].SourceID = id;
    progress[id].Phase = phase;
    progress[id].StartedAt = startedAtMicros;
  }
  std::vector<int64_t> cancelled;
  bool forceError = false;
};

// A machine whose folders lie on the volumes a test names (unnamed ones on
// volume 1), with fixed free space per volume and settable memory.
class FakeMachine : public DiagnoseSystem {
 public:
  // Matches the exact path only: a folder below a named one falls back to volume 1. It never
  // answers empty, which is why DiskSpace may dereference the result unchecked.
  std::optional<uint64_t> VolumeOf(const std::string& path) override {
    auto it = volumes.find(path);
    if (it == volumes.end()) return 1;
    return it->second;
  }
  // Notes the path before anything can fail, so queried also lists lookups on failing volumes.
  // With volumes["/a"] = 2 and free[2] = 1 GiB, "/a" answers 100 GiB in total and 1 GiB free; a
  // volume without an entry in free has 50 GiB.
  std::optional<Space> DiskSpace(const std::string& path) override {
    queried.push_back(path);
    const uint64_t vol = *VolumeOf(path);
    if (failing.count(vol)) return std::nullopt;
    auto it = free.find(vol);
    return Space{total, it == free.end() ? 50ull << 30 : it->second};
  }
  int64_t TotalMemoryMB() override { return totalMB; }
  int64_t AvailableMemoryMB() override { return availableMB; }
  uint64_t HeapInUseBytes() override { return heapBytes; }

  std::map<std::string, uint64_t> volumes;
  std::map<uint64_t, uint64_t> free;
  // Volumes whose space can't be read; DiskSpace answers nothing for them, whatever free says.
  std::set<uint64_t> failing;
  uint64_t total = 100ull << 30;
  // Paths in the order of the calls, repeats included, so a test can tell how often space was
  // asked for.
  std::vector<std::string> queried;
  int64_t totalMB = 16384;
  int64_t availableMB = 8192;
  uint64_t heapBytes = 300ull << 20;
};

// One object plays both the provider and the repairer, so the status that a diagnosis reads is
// also the one that decides whether TrustCA works. The counters include failed attempts.
class FakeTLS : public TLSInfoProvider, public TLSRepairer {
 public:
  ai::TLSStatus TLSInfo() override { return status; }
  base::Status Restart() override {
    // Counted before the outcome is chosen, so a test can wait for a restart that fails.
    ++restarts;
    return restartError ? base::Error("restart: resolve executable: gone") : base::OkStatus();
  }
  base::Status TrustCA() override {
    ++trusts;
    if (!status.Enabled) return base::Error("TLS is not enabled");
    return base::OkStatus();
  }
  ai::TLSStatus status;
  // Atomic because the executor restarts on another task while the test polls the count.
  std::atomic<int> restarts{0};
  std::atomic<int> trusts{0};
  // Read on the restart's task without a lock, so set it before asking for the restart.
  bool restartError = false;
};

// The pending-sync store, the collector's notes adapter and the executor work on the same
// database, and the services share one fake clock. Rows that the helpers add are therefore visible
// to the next diagnosis or repair without any rebuilding. The fakes are created with the members,
// before SetUp, and are held by shared pointer, so settings changed later also take effect.
class DiagnoseFixture : public OversightFixture {
 protected:
  void SetUp() override {
    // Must come first: it provides the database, the source store, the root folder and the clock
    // that the lines below hand on.
    OversightFixture::SetUp();
    pending = sqlite::NewPendingSyncRepo(tdb.db);
    dataDir = root + "/data";
    SourceServiceDeps sd;
    sd.repo = sources;
    sd.configRepo = std::make_shared<FakeConfigRepo>();
    sd.pendingSyncRepo = pending;
    sd.dataDir = dataDir;
    sd.deviceID = kDevice;
    sd.clock = clock;
    sd.hostname = [] { return std::string("host-a"); };
    sourceSvc = NewSourceService(sd);
    // Last, since the executor takes the source service and the pending-sync store made above.
    BuildDiagnosis();
  }

  // Builds the collector, the executor and the diagnose service anew over the current stores. A
  // further call drops whatever was attached to the old executor, such as a certificate repairer.
  void BuildDiagnosis() {
    DiagnoseCollectorDeps cd;
    cd.sourceRepo = sources;
    cd.backupSvc = diagBackup;
    cd.oversightSvc = svc;
    cd.logSvc = logs;
    cd.pendingSync = pending;
    cd.aiNoteSvc = std::make_shared<aiNoteCollectorAdapter>(tdb.db, nullptr);
    cd.dataDir = dataDir;
    cd.clock = clock;
    cd.system = machine;
    collector = NewDiagnoseContextCollector(cd);
    RepairExecutorDeps ed;
    ed.sourceSvc = sourceSvc;
    ed.backupSvc = diagBackup;
    ed.retention = retentionSvc;
    ed.pendingSync = pending;
    ed.db = tdb.db;
    ed.clock = clock;
    executor = NewRepairExecutor(ed);
    diag = NewDiagnoseService(collector, NewDiagnoseRules(), executor, clock);
    // The service needs the executor to be built and the executor needs the service for its
    // lookup, so this second half of the link can only be set afterwards.
    executor->SetDiagnoseService(diag);
  }

  // An activity-log row of the source, `ago` before the fake clock's now.
  void AddLog(int64_t sourceID, const std::string& level, const std::string& key, const std::string& message,
              base::Duration ago = std::chrono::minutes(1)) {
    // Whole seconds scaled to microseconds: rows less than a second apart can get the same
    // created_at.
    const int64_t at = clock->Now().Add(-ago).Unix() * 1'000'000;
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_TRUE(tdb.db
                    ->Exec(bg,
                           "INSERT INTO activity_logs (source_id, level, stage, message_key, message, created_at) "
                           "VALUES (?, ?, 'backup', ?, ?, ?)",
                           {sourceID, level, key, message, at})
                    .ok());
  }
  // A pending-sync entry created `age` before now; answers its id.
  int64_t AddPendingSync(int64_t sourceID, const std::string& status, base::Duration age,
                         const std::string& error = "") {
    sync::PendingSync p;
    p.SourceID = sourceID;
    p.RepoPath = base::Format("cloud://1/r%d", ++pendingSeq);
    p.SnapshotTimestamp = base::Format("2026-01-01T00:00:%02dZ", pendingSeq);
    p.Status = status;
    p.ErrorMsg = error;
    p.CreatedAt = clock->Now().Add(-age).UnixMicro();
    EXPECT_TRUE(pending->Create(bg, &p).ok());
    // Finds the new entry's id by its path among at most 1000 entries; an entry outside that page
    // would be answered as 0.
    auto all = pending->ListAll(bg, 1000, 0);
    for (const auto& e : *all) {
      if (e.RepoPath == p.RepoPath) return e.ID;
    }
    return 0;
  }
  // The entry must exist: the lookup's result is used unchecked.
  std::string StatusOf(int64_t id) { return pending->GetByID(bg, id)->Status; }

  // Asks the real collector directly, without the rules. A failure is noted and answered with an
  // empty context, so the test can go on without touching a failed result.
  ai::DiagnoseContext Collect(int64_t sourceID = 0) {
    auto c = collector->Collect(bg, ai::DiagnoseRequest{"auto", sourceID, ""});
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : ai::DiagnoseContext{};
  }
  std::vector<ai::Finding> Hints(const std::string& scope, int64_t sourceID = 0) {
    // Goes through diag, so a test that has replaced that service gets the findings of its own
    // collector.
    auto r = diag->Diagnose(bg, ai::DiagnoseRequest{scope, sourceID, ""});
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->Hints : std::vector<ai::Finding>{};
  }
  // Answers the first match as a pointer into the given vector, so keep that vector in a variable
  // for as long as the finding is used; null when no finding has the category.
  static const ai::Finding* FindCategory(const std::vector<ai::Finding>& hints, const std::string& category) {
    for (const auto& h : hints) {
      if (h.Category == category) return &h;
    }
    return nullptr;
  }
  // Unconfirmed and without params unless the test says otherwise, so a plain call shows what a
  // repair does before anyone has agreed to it.
  base::Result<ai::RepairResult> Repair(const std::string& id, base::Json params = base::Json::object(),
                                        bool confirmed = false, int64_t sourceID = 0) {
    ai::RepairRequest r;
    r.RepairID = id;
    r.Params = std::move(params);
    r.Confirmed = confirmed;
    r.SourceID = sourceID;
    return diag->Repair(bg, r);
  }
  // Reads the stored source rather than a service's answer; the id must exist.
  std::vector<std::string> ExcludesOf(int64_t id) { return (*sources->GetByID(bg, id))->ExcludePatterns; }

  std::shared_ptr<sync::PendingSyncRepo> pending;
  std::shared_ptr<SourceService> sourceSvc;
  std::shared_ptr<DiagnoseBackup> diagBackup = std::make_shared<DiagnoseBackup>();
  std::shared_ptr<FakeMachine> machine = std::make_shared<FakeMachine>();
  std::shared_ptr<FakeTLS> tls = std::make_shared<FakeTLS>();
  std::string dataDir;
  std::shared_ptr<diagnoseContextCollector> collector;
  std::shared_ptr<RepairExecutor> executor;
  std::shared_ptr<diagnoseService> diag;
  int pendingSeq = 0;
};

}  // namespace tarnel::services::testing
