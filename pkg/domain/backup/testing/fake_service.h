// A backup service for tests of its callers: it records the calls it gets
// and answers from fields the test sets. Not for production use.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/domain/backup/service.h"

namespace tarnel::backup::testing {

// ForceFullBackup, StartBackup and StartBackupWithMessage all end in BackupSource, so they too
// leave a record in backups and answer with backupError. BackupAll succeeds without recording
// anything.
class FakeService : public Service {
 public:
  struct Call {
    int64_t SourceID = 0;
    std::string Trigger;
  };

  base::Status BackupAll(const base::Context&) override { return base::Status(); }
  base::Status BackupSource(const base::Context&, int64_t id, const std::string& trigger) override {
    std::lock_guard l(mu);
    // Recorded before the answer is chosen, so calls that fail through backupError are counted as
    // well.
    backups.push_back({id, trigger});
    return backupError ? base::Status(*backupError) : base::Status();
  }
  base::Status BackupSourceDirected(const base::Context&, const DirectedBackupParams& p) override {
    std::lock_guard l(mu);
    // The fixed trigger "directed" tells these records apart from those of BackupSource, which
    // keep the caller's trigger.
    backups.push_back({p.SourceID, "directed"});
    return backupError ? base::Status(*backupError) : base::Status();
  }
  void CancelAll(const base::Context&) override {}
  base::Status CancelBackup(const base::Context&, int64_t id) override {
    // Fails for every id, even one whose entry in progress is in a running phase.
    return base::Errorf("no running backup for source %d", id);
  }
  void Close() override {}
  base::Result<DryRunResult> DryRun(const base::Context&, int64_t id) override {
    return base::Errorf("source %d not found", id);
  }
  base::Status ForceFullBackup(const base::Context& ctx, int64_t id) override {
    // Must not lock mu here: BackupSource takes it, and a std::mutex locked twice by one thread is
    // undefined behaviour, typically a deadlock.
    return BackupSource(ctx, id, "manual");
  }
  std::map<int64_t, BackupProgress> GetAllProgress(const base::Context&) override {
    std::lock_guard l(mu);
    // The copy is made while the lock is still held, so the caller can read it freely afterwards.
    return progress;
  }
  base::Result<std::optional<BackupProgress>> GetProgress(const base::Context&, int64_t id) override {
    std::lock_guard l(mu);
    auto it = progress.find(id);
    if (it == progress.end()) return std::optional<BackupProgress>();
    // The entry stays in the map, so an ended run is answered again at each call until the test
    // removes it.
    return std::optional<BackupProgress>(it->second);
  }
  base::Result<std::vector<std::string>> GetRepoPaths(const base::Context&, int64_t) override {
    return std::vector<std::string>{};
  }
  base::Result<std::optional<source::Source>> GetSourceByID(const base::Context&, int64_t) override {
    // A success holding no source, not an error, whatever the id.
    return std::optional<source::Source>();
  }
  bool IsRunning(int64_t id) override {
    std::lock_guard l(mu);
    auto it = progress.find(id);
    // An entry alone is not enough; its phase decides, so a test can keep an ended run in progress
    // and still get false here.
    return it != progress.end() && IsRunningPhase(it->second.Phase);
  }
  void Start() override {}
  base::Result<std::string> StartBackup(const base::Context& ctx, int64_t id, const std::string& trigger,
                                        bool) override {
    // The call is recorded before this returns; no task is started, and the force-full flag is
    // dropped.
    auto st = BackupSource(ctx, id, trigger);
    if (!st.ok()) return st.error();
    // Success carries an empty session id, which callers of the interface must accept as "no
    // session opened".
    return std::string();
  }
  base::Result<std::string> StartBackupWithMessage(const base::Context& ctx, int64_t id, const std::string& trigger,
                                                   const std::string&, bool force_full) override {
    return StartBackup(ctx, id, trigger, force_full);
  }
  void StashCheckpointMessage(int64_t, const std::string&) override {}

  // Guards the three fields below inside the methods; a test that touches them while other threads
  // may call the service has to lock it too.
  std::mutex mu;
  std::map<int64_t, BackupProgress> progress;
  std::vector<Call> backups;
  std::optional<base::Error> backupError;  // the answer of every backup call
};

}  // namespace tarnel::backup::testing
