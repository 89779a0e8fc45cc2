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

class Service {
 public:
  virtual ~Service() = default;
  virtual SchedulerState GetState() = 0;
  // Rebuilds the file watches from the current sources.
  virtual void RefreshWatches(const base::Context& ctx) = 0;
  virtual base::Status Start(const base::Context& ctx) = 0;
  virtual void Stop() = 0;
  // Runs a scheduled backup of the source now, in the caller's task, and
  // returns its error; the source enters its cooldown either way.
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

// What the HTTP API reads of the watch service.
class WatchServiceQuerier {
 public:
  virtual ~WatchServiceQuerier() = default;
  virtual WatchStatusResult GetStatus() = 0;
};

}  // namespace tarnel::schedule
