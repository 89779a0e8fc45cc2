// The background safety services as the rest of the server meets them: the
// anomaly guard, which watches finished backups for mass changes; the
// restore drills, which prove that the newest snapshot of a source can be
// read back; the snapshot indexer, which turns hand-off files of engine runs
// into snapshot records; and the process memory guard. The records the
// first two keep in the configuration store are declared here with their
// JSON forms.
//
// Every implementation is shared by the start-up code, the backup service
// and the request tasks of the administration API: all operations may be
// called from several tasks at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/domain/backup/backup.h"

namespace tarnel::safety {

// The record statuses of the anomaly guard.
inline constexpr const char* kAnomalyPending = "pending";
inline constexpr const char* kAnomalyConfirmed = "confirmed";
inline constexpr const char* kAnomalyIgnored = "ignored";

// One suspicious backup, stored newest first under "anomaly_records".
struct AnomalyRecord {
  std::string ID;  // "anm_<source id>_<snapshot seconds>"
  int64_t SourceID = 0;
  std::string SourceName;
  int64_t SnapshotTime = 0;        // microseconds
  int64_t PinnedSnapshotTime = 0;  // microseconds; omitted from JSON when 0
  std::string Rules;               // "mass_modify", "ext_shift" or both joined by "+"
  double ModifiedRatio = 0;
  double ExtShiftRatio = 0;
  std::string Status;  // "pending", "confirmed" or "ignored"
  int64_t CreatedAt = 0;
  bool operator==(const AnomalyRecord&) const = default;
};

// The drill statuses.
inline constexpr const char* kDrillPassed = "passed";
inline constexpr const char* kDrillFailed = "failed";

// One file of a drill; Error is empty when the file came back intact.
struct DrillFileResult {
  std::string Path;  // "/"-separated, inside the snapshot
  int64_t Size = 0;
  std::string Error;  // omitted from JSON when empty
  bool operator==(const DrillFileResult&) const = default;
};

// One drill, stored newest first under "drill_records".
struct DrillRecord {
  std::string ID;  // "drill_<source id>_<snapshot seconds>"
  int64_t SourceID = 0;
  std::string SourceName;
  int64_t SnapshotTime = 0;
  std::string Status;  // "passed" or "failed"
  int64_t SampledCount = 0;
  int64_t FailedCount = 0;
  std::vector<DrillFileResult> Files;  // omitted from JSON when empty
  int64_t DurationMs = 0;
  std::string Trigger;  // "monthly" or "manual"
  int64_t CreatedAt = 0;
  // Why the drill as a whole failed (no file to sample, no manifest);
  // omitted from JSON when empty.
  std::string Error;
  bool operator==(const DrillRecord&) const = default;
};

base::Json ToJson(const AnomalyRecord& r);
base::Json ToJson(const DrillFileResult& r);
base::Json ToJson(const DrillRecord& r);
base::Status FromJson(const base::Json& j, AnomalyRecord* out);
base::Status FromJson(const base::Json& j, DrillFileResult* out);
base::Status FromJson(const base::Json& j, DrillRecord* out);
// A stored list (a JSON array of records); an empty text is an empty list.
base::Result<std::vector<AnomalyRecord>> ParseAnomalyRecords(std::string_view text);
base::Result<std::vector<DrillRecord>> ParseDrillRecords(std::string_view text);
std::string EncodeAnomalyRecords(const std::vector<AnomalyRecord>& records);
std::string EncodeDrillRecords(const std::vector<DrillRecord>& records);

// Watches every completed backup; a ransomware-like mass change halts
// deletions, pins the snapshot before it and is recorded for the user.
class AnomalyGuard {
 public:
  virtual ~AnomalyGuard() = default;
  // Subscribes to completed backups and starts the loop; called once.
  virtual void Start(const base::Context& ctx) = 0;
  // Ends the loop and waits for it; harmless before Start and twice.
  virtual void Stop() = 0;
  // The stored records, newest first; a damaged list is empty.
  virtual std::vector<AnomalyRecord> ListRecords(const base::Context& ctx) = 0;
  // Marks a pending record "confirmed" or "ignored" (exactly those texts:
  // else "invalid status: %s"); "pending anomaly record not found: %s" when
  // no pending record has the id. Once no record is pending the deletion
  // lock is released.
  virtual base::Status ResolveRecord(const base::Context& ctx, const std::string& id, const std::string& status) = 0;
};

// Restores a sample of files of a source's newest snapshot and checks them.
class DrillService {
 public:
  virtual ~DrillService() = default;
  // Starts the monthly schedule (first look 10 minutes later, then daily).
  virtual void Start(const base::Context& ctx) = 0;
  // Ends the schedule and waits for it; harmless before Start and twice.
  virtual void Stop() = 0;
  // One drill now. Only one drill runs at a time: a second caller fails at
  // once with "another drill is already running". "source %d not found" and
  // "no snapshot for source %d" store nothing, nor does "manifest not found
  // for source %d snapshot %d" for a manual drill; a monthly drill stores
  // and publishes that as a failed record. Every other outcome is stored,
  // published and returned.
  virtual base::Result<DrillRecord> RunDrill(const base::Context& ctx, int64_t source_id,
                                             const std::string& trigger) = 0;
  // The stored records, newest first; a limit above 0 keeps the first ones.
  virtual std::vector<DrillRecord> ListRecords(const base::Context& ctx, int64_t limit) = 0;
  // The newest record of each source that has one.
  virtual std::map<int64_t, DrillRecord> LastDrillPerSource(const base::Context& ctx) = 0;
};

// Turns the hand-off files of engine runs into snapshot and target records
// in the background, and cleans the data directory's hand-off, cache and
// cloud-manifest folders.
class IndexerService : public backup::Indexer {
 public:
  // Starts the loop (pending files first, then every 30 s and on Notify);
  // called once.
  virtual void Start(const base::Context& ctx) = 0;
  // Ends the loop before its next file and waits for it; harmless before
  // Start and twice.
  virtual void Stop() = 0;
  // Asks for a pass soon; never blocks, and wake-ups not yet taken merge.
  virtual void Notify() = 0;
  virtual bool IsRunning(int64_t source_id) = 0;
  // "indexing" while a file of the source is indexed, else "complete".
  virtual std::string Status(int64_t source_id) = 0;
  virtual std::vector<int64_t> GetIndexingSources() = 0;
  virtual bool IsAnyRunning() = 0;
};

// Keeps the process within a memory limit: above it workers that ask are
// paused and freed memory is handed back to the system.
class ProcessMemoryGuard : public backup::MemoryGuard {
 public:
  // One pass that returns freed heap memory to the system.
  virtual void TrimMemoryLight() = 0;
  // Returns once the process is below its limit again (or the guard is
  // stopped or disabled).
  virtual void WaitIfPaused() = 0;
  // The same, also returning at the first wake-up after ctx ended.
  virtual void WaitIfPausedCtx(const base::Context& ctx) = 0;
  // Ends the monitor and releases every waiter; only the first call acts.
  virtual void Stop() = 0;
  // The limit in MiB now (it only goes down while the process runs); 0 for
  // a disabled guard.
  virtual int64_t LimitMB() const = 0;
};

}  // namespace tarnel::safety
