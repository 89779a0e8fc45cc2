// The anomaly guard: watches every completed backup for the signs of mass
// encryption or destruction of a source's files (too many files new,
// changed or deleted at once: "mass_modify"; too many files with extensions
// the previous snapshot never had: "ext_shift"). On such a backup it engages
// the retention service's deletion lock, pins the snapshot before it in
// every repository of the source, stores a "pending" record under
// "anomaly_records" (newest first, at most 100) and publishes
// "anomaly:detected". While a source has a pending record its backups are
// not examined again. Resolving the last pending record releases the lock.
//
// One loop task handles the events one at a time, each 5 s after it came.
// The record list is changed under one mutex; reads take none. All
// operations may be called from any task at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/task.h"
#include "pkg/domain/config/config.h"
#include "pkg/domain/event/event.h"
#include "pkg/domain/retention/service.h"
#include "pkg/domain/safety/safety.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/source/source.h"

namespace tarnel::safety {

inline constexpr const char* kAnomalyRecordsKey = "anomaly_records";

struct AnomalyGuardDeps {
  std::shared_ptr<source::SourceRepo> SourceRepo;
  std::shared_ptr<snapshot::Service> SnapshotSvc;
  std::shared_ptr<retention::Service> RetentionSvc;  // absent: no lock engaged
  std::shared_ptr<config::ConfigRepo> ConfigRepo;
  std::shared_ptr<event::Bus> Events;
  std::string DeviceID;                // the server's, for the engine's cloud id of a source
  std::shared_ptr<base::Clock> Clock;  // null: the system clock
  int64_t MinFiles = 200;
  double ModifyRatioMax = 0.6;
  double ExtShiftMax = 0.4;
};

class anomalyGuard final : public AnomalyGuard {
 public:
  explicit anomalyGuard(AnomalyGuardDeps deps);
  ~anomalyGuard() override;

  void Start(const base::Context& ctx) override;
  void Stop() override;
  std::vector<AnomalyRecord> ListRecords(const base::Context& ctx) override;
  base::Status ResolveRecord(const base::Context& ctx, const std::string& id, const std::string& status) override;

  // The check of one completed backup (the loop's work, 5 s after the event).
  void checkSnapshot(const base::Context& ctx, int64_t source_id, int64_t snapshot_time);
  // The share of the current manifest's files whose extension the previous
  // manifest never had; 0 without both manifests in one local repository.
  double computeExtShift(const base::Context& ctx, const source::Source& src, int64_t current_time,
                         int64_t previous_time);

 private:
  void loop(const base::Context& ctx, event::QueuePtr queue);
  void triggerAnomaly(const base::Context& ctx, const source::Source& src, const std::vector<std::string>& rules,
                      double modified, double extShift, const snapshot::Snapshot& current,
                      const snapshot::Snapshot& previous);
  std::vector<AnomalyRecord> loadRecords(const base::Context& ctx);
  base::Status saveRecords(const base::Context& ctx, const std::vector<AnomalyRecord>& records);
  base::Status appendRecord(const base::Context& ctx, const AnomalyRecord& r);

  AnomalyGuardDeps d_;
  std::shared_ptr<base::Clock> clock_;
  std::mutex mu_;
  std::mutex lifeMu_;
  bool started_ = false;
  base::CancelFunc cancel_;
  base::WaitGroup done_;
};

std::shared_ptr<anomalyGuard> NewAnomalyGuard(AnomalyGuardDeps deps);

// The extension of a file name: from its last dot, lower-cased ("." for a
// name ending in a dot); empty without a dot after the last separator.
std::string fileExtension(std::string_view name);

}  // namespace tarnel::safety
