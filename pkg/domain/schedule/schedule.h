// The schedule service as its callers see it, and the read view of the
// file-change watch service that the HTTP API serves.
//
// Implementations are shared by every task: every method may be called from
// several tasks at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::schedule {

struct SchedulerState {
  bool Running = false;
  int64_t NextRunAt = 0;
  std::optional<int64_t> LastRunAt;
  int64_t ActiveSourceID = 0;
  bool operator==(const SchedulerState&) const = default;
};

// The schedule service: starts backups by time and owns the file watches.
// Every method may be called from any task at once.
class Service {
 public:
  virtual ~Service() = default;
  // Whether the scheduler runs; the other fields are left zero.
  virtual SchedulerState GetState() = 0;
  // Rebuilds the file watches from the current sources.
  virtual void RefreshWatches(const base::Context& ctx) = 0;
  // Starts the minute loop, the resume listener and the watch service under
  // a context derived from ctx; a second Start while running does nothing.
  // A watch service that fails to start is reported as a progress warning,
  // not returned.
  virtual base::Status Start(const base::Context& ctx) = 0;
  // Stops the loops, the watch service and every armed timer.
  virtual void Stop() = 0;
  // Runs a scheduled backup of the source now, in the caller's task, and
  // returns its error; the source enters its cooldown either way. Without a
  // backup service it fails with "backup service not set".
  virtual base::Status TriggerNow(const base::Context& ctx, int64_t source_id) = 0;
};

// One source with changes waiting for their debounced backup.
struct WatchPendingItem {
  int64_t SourceID = 0;
  std::string SourceName;
  int PendingCount = 0;
  std::string LastEventPath;
  bool operator==(const WatchPendingItem&) const = default;
};

struct WatchStatusResult {
  bool Running = false;
  std::vector<WatchPendingItem> Pending;
};

base::Json ToJson(const SchedulerState& s);
base::Json ToJson(const WatchPendingItem& p);
base::Json ToJson(const WatchStatusResult& r);

// What the HTTP API reads of the watch service. Safe to call from any task.
class WatchServiceQuerier {
 public:
  virtual ~WatchServiceQuerier() = default;
  // Whether the watches run, and the sources with changes waiting (their
  // names empty when the source cannot be read); none waiting is an empty
  // list.
  virtual WatchStatusResult GetStatus() = 0;
};

}  // namespace tarnel::schedule
