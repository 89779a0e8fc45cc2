// The backup service as its callers see it: starting, cancelling and
// observing backups of sources, and the dry run. One object per process;
// every operation may be called from any task at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domain/backup/backup.h"
#include "pkg/domain/source/source.h"

namespace tarnel::backup {

// Fills the export folder of a virtual source (a Notion source) before its
// backup: the number of files it wrote, or the error that fails the run.
class VirtualSourceSyncer {
 public:
  virtual ~VirtualSourceSyncer() = default;
  virtual base::Result<int> SyncToDir(const base::Context& ctx, int64_t source_id, const std::string& dir) = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // Backs up every enabled source with the trigger "manual"; fails only
  // when the sources cannot be listed.
  virtual base::Status BackupAll(const base::Context& ctx) = 0;
  // Backs up one source and returns when the run has ended. Refusals of the
  // preparation (ErrAlreadyRunning, ErrTooRecent, paused, disabled, ...)
  // come back unchanged.
  virtual base::Status BackupSource(const base::Context& ctx, int64_t source_id, const std::string& trigger) = 0;
  // Backs up files pushed into a staging folder; returns when it has ended.
  virtual base::Status BackupSourceDirected(const base::Context& ctx, const DirectedBackupParams& params) = 0;
  // Cancels every running or waiting backup (their progress becomes
  // "cancelled") and frees their slots; does not wait for them to end.
  virtual void CancelAll(const base::Context& ctx) = 0;
  // "no running backup for source %d" when the source has none.
  virtual base::Status CancelBackup(const base::Context& ctx, int64_t source_id) = 0;
  // Cancels every run and waits for runs and uploads; later calls do nothing.
  virtual void Close() = 0;
  // What a backup of the source would copy now, measured against its newest
  // manifest (every file is new without one). An absent source fails with
  // "source %d not found", one without repositories with "no repository
  // paths configured for source %d".
  virtual base::Result<DryRunResult> DryRun(const base::Context& ctx, int64_t source_id) = 0;
  // The next run of the source ignores the previous manifest.
  virtual base::Status ForceFullBackup(const base::Context& ctx, int64_t source_id) = 0;
  // Every backup in the live progress map, ended ones not yet removed
  // included, keyed by source id.
  virtual std::map<int64_t, BackupProgress> GetAllProgress(const base::Context& ctx) = 0;
  // The source's live record, or none; a record of an ended run is handed
  // out once and then removed.
  virtual base::Result<std::optional<BackupProgress>> GetProgress(const base::Context& ctx, int64_t source_id) = 0;
  // The source store's answer: the source's repository paths, empty for a
  // source without any.
  virtual base::Result<std::vector<std::string>> GetRepoPaths(const base::Context& ctx, int64_t source_id) = 0;
  // The source store's answer: an unknown id fails with an error that is
  // source::ErrSourceNotFound.
  virtual base::Result<std::optional<source::Source>> GetSourceByID(const base::Context& ctx, int64_t source_id) = 0;
  // Whether the source has a queued or running backup.
  virtual bool IsRunning(int64_t source_id) = 0;
  // Starts the progress consumer and the stale-progress sweep.
  virtual void Start() = 0;
  // Hands the run to a task of its own and answers at once with the
  // session id (empty when no session could be opened).
  virtual base::Result<std::string> StartBackup(const base::Context& ctx, int64_t source_id, const std::string& trigger,
                                                bool force_full) = 0;
  // As StartBackup; a non-empty message becomes the snapshot's note.
  virtual base::Result<std::string> StartBackupWithMessage(const base::Context& ctx, int64_t source_id,
                                                           const std::string& trigger, const std::string& message,
                                                           bool force_full) = 0;
  // Attaches a message to the source's next (or running) run's snapshot.
  virtual void StashCheckpointMessage(int64_t source_id, const std::string& message) = 0;
};

// The slot counters of the backup service, for the backup-state endpoint.
// Safe to call from any task at once.
class ConcurrencyReporter {
 public:
  virtual ~ConcurrencyReporter() = default;
  // How many backups hold a slot now.
  virtual int ActiveBackupCount() = 0;
  // How many backups may run at once (2..8).
  virtual int MaxConcurrency() = 0;
};

// Dumps a database source into its staging folder before its run (the
// database service, seen from the backup service).
class DatabaseDumper {
 public:
  struct Result {
    std::string Status;  // "failed" on a failed dump
    std::string Error;
  };
  virtual ~DatabaseDumper() = default;
  // Dumps the configuration's database into dir. A failed dump is a
  // "failed" result; errors only when the configuration cannot be read or
  // the dump cannot be recorded. May be called from several tasks at once.
  virtual base::Result<Result> BackupDatabase(const base::Context& ctx, int64_t config_id, const std::string& dir) = 0;
};

}  // namespace tarnel::backup
