// The schedule service: starts backups by time. Once a minute it walks the
// enabled sources, skips those running, cooling down or already waiting
// for a delayed start, asks the due rule about the rest and starts a backup
// at once or arms a one-shot timer for the source's slot later in its
// cycle. It keeps the phase table current, runs an extra pass when the
// machine resumes from sleep (when catch-up is on), starts repository
// verifications on their schedules, logs a status line every five minutes,
// and owns the file-change watch service.
//
// Timers are tasks sleeping on the injected clock under contexts of their
// own; every task keeps the service alive until it ends. Every method may be
// called from any task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>

#include "pkg/base/clock.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/config/settings.h"
#include "pkg/domain/event/event.h"
#include "pkg/domain/schedule/schedule.h"
#include "pkg/domain/source/source.h"
#include "pkg/domain/verification/verification.h"
#include "pkg/infra/services/schedule/schedule_policy.h"

namespace tarnel::services {

class WatchService;

class ScheduleService final : public schedule::Service, public std::enable_shared_from_this<ScheduleService> {
 public:
  ScheduleService(std::shared_ptr<source::SourceRepo> sources, std::shared_ptr<event::Bus> events,
                  std::shared_ptr<base::Clock> clock = base::SystemClock());

  schedule::SchedulerState GetState() override;
  void RefreshWatches(const base::Context& ctx) override;
  base::Status Start(const base::Context& ctx) override;
  void Stop() override;
  base::Status TriggerNow(const base::Context& ctx, int64_t source_id) override;

  void SetBackupService(std::shared_ptr<backup::Service> svc);
  void SetVerificationService(std::shared_ptr<verification::Service> svc);
  void SetWatchService(std::shared_ptr<WatchService> svc);
  void SetSettingsService(std::shared_ptr<config::SettingsService> svc);

  // One pass over the enabled sources at the clock's current time.
  void checkSchedules(const base::Context& ctx);
  void reassignPhases(const base::Context& ctx);
  void logStatus(const base::Context& ctx);
  void handlePowerResumed(const base::Context& ctx, const event::PowerResumedEvent& ev);

 private:
  std::shared_ptr<backup::Service> backupSvc();
  bool isInCooldown(int64_t id, base::Duration interval);
  void recordTrigger(int64_t id);
  void scheduleDelayed(int64_t id, const std::string& name, base::Duration delay);
  void checkVerificationSchedules(const base::Context& ctx, const source::Source& s);
  void minuteLoop(const base::Context& ctx);
  void powerListener(const base::Context& ctx, event::QueuePtr queue);

  std::shared_ptr<source::SourceRepo> sourceRepo_;
  std::shared_ptr<event::Bus> events_;
  std::shared_ptr<base::Clock> clock_;

  std::mutex svcMu_;  // the collaborators set after construction
  std::shared_ptr<backup::Service> backupSvc_;
  std::shared_ptr<verification::Service> verificationSvc_;
  std::shared_ptr<WatchService> watchSvc_;
  std::shared_ptr<config::SettingsService> settingsSvc_;

  std::mutex mu_;
  bool running_ = false;
  base::CancelFunc cancel_;

  phaseAssigner phaser_;

  struct pendingTimer {
    uint64_t serial = 0;
    base::CancelFunc cancel;
  };
  std::mutex cooldownMu_;
  std::unordered_map<int64_t, base::Time> lastTriggered_;
  std::unordered_map<int64_t, pendingTimer> pendingTimers_;
  uint64_t timerSerial_ = 0;
  int64_t tickCount_ = 0;  // the loop task only

  // Scheduled verifications started in their current window, so a run
  // still going is not started again every minute of the hour: (source,
  // repository, deep) to the window (the local day, or the month).
  std::mutex verifyMu_;
  std::map<std::tuple<int64_t, std::string, bool>, std::string> verifyStarted_;
};

std::shared_ptr<ScheduleService> NewScheduleService(std::shared_ptr<source::SourceRepo> sources,
                                                    std::shared_ptr<event::Bus> events,
                                                    std::shared_ptr<base::Clock> clock = base::SystemClock());

}  // namespace tarnel::services
