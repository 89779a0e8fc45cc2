// The maintenance scheduler: applies the sources' retention policies and
// then collects garbage in every repository, once shortly after start-up
// and then on a fixed period.
//
// Local repositories are collected under their maintenance lock, so two
// processes never collect one folder at once; "cloud://" repositories are
// collected by the retention service itself; other remote repositories are
// left to whoever stores them. A pass works on copies of the settings taken
// under the mutex, so setters never wait for long work.
//
// The class lives in package maintenance (beside the repository lock) so
// that the container can name it; it is built here with the rest of the
// start-up work. All methods are safe to call from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/base/task.h"
#include "pkg/base/time.h"
#include "pkg/domain/retention/retention.h"

namespace tarnel::retention {
class Service;
}
namespace tarnel::source {
class SourceRepo;
}

namespace tarnel::maintenance {

// The repository paths a pass works on.
using RepoPathProvider = std::function<std::vector<std::string>(const base::Context&)>;

// Runs fn under the maintenance lock of a local repository folder; returns
// fn's error or why the lock was not taken.
using LockedRunner = std::function<base::Status(const std::string& repo, std::string_view operation,
                                                const std::function<base::Status()>& fn)>;

struct SchedulerStatus {
  bool Running = false;
  base::Duration Interval{0};
  base::Time LastRunAt;
  base::Time NextRunAt;
  std::vector<std::string> LastRunRepos;
};
base::Json ToJson(const SchedulerStatus& s);

struct MaintenanceReport {
  base::Time StartTime;
  base::Time EndTime;
  int64_t DurationMs = 0;
  int64_t OrphanBlobsDeleted = 0;
  int64_t BytesFreed = 0;
  int64_t BlobsPacked = 0;  // always 0
  int64_t BytesPacked = 0;  // always 0
  int64_t AliveBlobs = 0;
  int64_t TotalBlobs = 0;
  int64_t DeletedPacks = 0;
  int64_t CandidatePacks = 0;
  std::vector<std::string> Errors;
};
base::Json ToJson(const MaintenanceReport& r);

// The safety settings of scheduled collections: the retention defaults with
// the post-backup check skipped and the minimum blob age raised to the
// trash retention (24 h).
retention::SafetyParams ScheduledSafetyParams();

class Scheduler : public std::enable_shared_from_this<Scheduler>, public retention::SafetyParamsSetter {
 public:
  Scheduler(std::shared_ptr<retention::Service> retention_svc, base::Duration interval,
            retention::SafetyParams safety_params, std::shared_ptr<base::Clock> clock);
  ~Scheduler();

  void SetSafetyParams(const retention::SafetyParams& p) override;
  void SetSourceRepo(std::shared_ptr<source::SourceRepo> repo);
  void SetRepoPathProvider(RepoPathProvider provider);
  void SetStartupDelay(base::Duration d);
  // Replaces the maintenance lock around local collections (tests).
  void SetLockedRunner(LockedRunner runner);

  // Starts the loop unless it runs already. The fallback paths are used when
  // the provider gives none.
  void Start(const base::Context& ctx, std::vector<std::string> fallback_paths);
  // Ends the loop; returns at once.
  void Stop();
  SchedulerStatus Status() const;

  // Collects the given local paths now (remote ones are passed over); never
  // fails, per-path failures are in the report.
  MaintenanceReport RunNow(const base::Context& ctx, const std::vector<std::string>& paths);
  // Collects the given cloud backends now.
  MaintenanceReport RunCloudNow(const base::Context& ctx, const std::vector<int64_t>& backend_ids);

  // Waits until every loop started by Start has ended; false on timeout.
  bool WaitForLoops(base::Duration timeout);

 private:
  void loop(const base::Context& ctx, uint64_t generation, const std::vector<std::string>& fallback);
  void runAllRepos(const base::Context& ctx, const std::vector<std::string>& fallback);
  void runMaintenance(const base::Context& ctx, const std::string& path);
  void setNextRun();
  base::Status runLocked(const std::string& repo, const std::function<base::Status()>& fn);

  const std::shared_ptr<retention::Service> retentionSvc_;
  const std::shared_ptr<base::Clock> clock_;

  mutable std::mutex mu_;
  std::shared_ptr<source::SourceRepo> sourceRepo_;
  base::Duration interval_;
  base::Duration startupDelay_{0};
  retention::SafetyParams safetyParams_;
  RepoPathProvider repoPathProvider_;
  LockedRunner lockedRunner_;
  base::CancelFunc cancel_;
  bool hasCancel_ = false;
  bool running_ = false;
  uint64_t generation_ = 0;  // of the latest Start; an older loop never clears running_
  base::Time lastRunAt_;
  std::vector<std::string> lastRunRepos_;
  base::Time nextRunAt_;

  base::WaitGroup loops_;
};

// The scheduler with the start-up settings: the given interval and safety
// parameters, no start-up delay, the system clock unless one is given.
std::shared_ptr<Scheduler> NewScheduler(std::shared_ptr<retention::Service> retention_svc, base::Duration interval,
                                        retention::SafetyParams safety_params,
                                        std::shared_ptr<base::Clock> clock = base::SystemClock());

}  // namespace tarnel::maintenance
