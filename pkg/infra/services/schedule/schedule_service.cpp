// The schedule service's minute loop, catch-up after resume, delayed
// triggers, scheduled verifications and status line.
#include "pkg/infra/services/schedule/schedule_service.h"

#include <set>

#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/infra/services/common/log_list.h"
#include "pkg/infra/services/schedule/watch_service.h"

namespace tarnel::services {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

constexpr auto kTick = std::chrono::seconds(60);
constexpr auto kRestartDelay = std::chrono::seconds(30);
constexpr auto kMaxCooldown = std::chrono::minutes(2);

base::Logger scheduleLog() { return base::Log().With({{"component", "schedule"}}); }

}  // namespace

ScheduleService::ScheduleService(std::shared_ptr<source::SourceRepo> sources, std::shared_ptr<event::Bus> events,
                                 std::shared_ptr<base::Clock> clock)
    : sourceRepo_(std::move(sources)), events_(std::move(events)), clock_(std::move(clock)) {}

std::shared_ptr<ScheduleService> NewScheduleService(std::shared_ptr<source::SourceRepo> sources,
                                                    std::shared_ptr<event::Bus> events,
                                                    std::shared_ptr<base::Clock> clock) {
  return std::make_shared<ScheduleService>(std::move(sources), std::move(events), std::move(clock));
}

// The pointer is copied under svcMu_ and called after the lock is released, so the watch service
// may take its own locks or call back here without a deadlock.
void ScheduleService::SetBackupService(std::shared_ptr<backup::Service> svc) {
  std::shared_ptr<WatchService> watch;
  {
    std::lock_guard lk(svcMu_);
    backupSvc_ = svc;
    watch = watchSvc_;
  }
  if (watch) watch->SetBackupService(std::move(svc));
}
void ScheduleService::SetVerificationService(std::shared_ptr<verification::Service> svc) {
  std::lock_guard lk(svcMu_);
  verificationSvc_ = std::move(svc);
}
// The backup service is not passed on here. For the watch service to receive it through
// SetBackupService, this has to be called first.
void ScheduleService::SetWatchService(std::shared_ptr<WatchService> svc) {
  std::lock_guard lk(svcMu_);
  watchSvc_ = std::move(svc);
}
void ScheduleService::SetSettingsService(std::shared_ptr<config::SettingsService> svc) {
  std::lock_guard lk(svcMu_);
  settingsSvc_ = std::move(svc);
}
// Returns a shared copy, so the service stays alive for the caller even if the setter replaces it
// meanwhile.
std::shared_ptr<backup::Service> ScheduleService::backupSvc() {
  std::lock_guard lk(svcMu_);
  return backupSvc_;
}

schedule::SchedulerState ScheduleService::GetState() {
  std::lock_guard lk(mu_);
  schedule::SchedulerState st;
  st.Running = running_;
  return st;
}

void ScheduleService::RefreshWatches(const base::Context& ctx) {
  std::shared_ptr<WatchService> watch;
  {
    std::lock_guard lk(svcMu_);
    watch = watchSvc_;
  }
  if (watch) watch->RefreshWatches(ctx);
}

base::Status ScheduleService::Start(const base::Context& ctx) {
  base::Context sctx = base::Context::Background();
  {
    std::lock_guard lk(mu_);
    // A second Start while running changes nothing and reports success.
    if (running_) return base::OkStatus();
    running_ = true;
    auto [c, cancel] = base::WithCancel(ctx);
    sctx = c;
    cancel_ = cancel;
  }
  event::QueuePtr queue;
  if (events_) {
    auto sub = events_->Subscribe(event::kPowerResumed);
    if (!sub.ok()) {
      // Not fatal: the queue stays empty, powerListener returns at once, and schedules run without
      // the catch-up after a resume.
      scheduleLog().Error("subscribe power:resumed failed", {{"error", sub.error()}});
    } else {
      queue = *sub;
    }
  }
  auto self = shared_from_this();
  base::Go(sctx, [self, queue](const base::Context& c) { self->powerListener(c, queue); });
  std::shared_ptr<WatchService> watch;
  {
    std::lock_guard lk(svcMu_);
    watch = watchSvc_;
  }
  if (watch) {
    // A watch service that fails to start does not stop the schedules; the failure is passed on as
    // a progress event that carries just a warning.
    if (auto st = watch->Start(sctx); !st.ok()) {
      backup::BackupProgress warn;
      warn.Warning = base::Format("file watch service start failed: %v", st.error());
      if (events_) events_->Publish(event::kBackupProgress, warn);
    }
  }
  base::Go(
      sctx, [self](const base::Context& c) { self->minuteLoop(c); },
      [self, sctx](const std::string& what) {
        scheduleLog().Error("schedule service task crashed, restarting in 30s", {{"panic", what}});
        // A false from Sleep means the wait did not run its course, and the service is not started
        // again.
        if (!self->clock_->Sleep(sctx, kRestartDelay)) return;
        {
          std::lock_guard lk(self->mu_);
          // Start returns early while running_ is set, so the flag must be cleared before the call
          // below or the restart would do nothing.
          self->running_ = false;
        }
        (void)self->Start(sctx);
      });
  return base::OkStatus();
}

void ScheduleService::powerListener(const base::Context& ctx, event::QueuePtr queue) {
  if (!queue) return;
  for (;;) {
    auto item = queue->Receive(ctx);
    if (!item) {
      if (ctx.Done() && events_) events_->Unsubscribe(event::kPowerResumed, queue);
      return;
    }
    // The pointer form of any_cast gives null for another payload type, so such an item is passed
    // over instead of throwing.
    if (const auto* ev = std::any_cast<event::PowerResumedEvent>(&*item)) handlePowerResumed(ctx, *ev);
  }
}

void ScheduleService::handlePowerResumed(const base::Context& ctx, const event::PowerResumedEvent& ev) {
  std::shared_ptr<config::SettingsService> settings;
  {
    std::lock_guard lk(svcMu_);
    settings = settingsSvc_;
  }
  // Without a settings service, catch-up counts as enabled.
  if (settings && !settings->GetCatchUpEnabled(ctx)) {
    scheduleLog().Info("catch-up disabled, skip post-resume check");
    return;
  }
  scheduleLog().Info("power resumed, running catch-up schedule check",
                     {{"slept_for", base::Duration(std::chrono::seconds(ev.SleptForSec))}});
  // A panic is caught here so that the listener task survives and can handle the next resume.
  if (auto what = base::CatchPanic([&] {
        reassignPhases(ctx);
        checkSchedules(ctx);
      })) {
    scheduleLog().Error("catch-up checkSchedules panic recovered", {{"panic", *what}});
  }
}

void ScheduleService::minuteLoop(const base::Context& ctx) {
  // This first pass runs outside RunLoop, so a panic in it reaches the restart handler given in
  // Start. Panics in later ticks go to the handler below, which logs them.
  reassignPhases(ctx);
  checkSchedules(ctx);
  base::RunLoop(
      ctx, *clock_, kTick, kTick,
      [this](const base::Context& c) {
        ++tickCount_;
        // Phases come before the check, which reads them: a source enabled since the last tick
        // would otherwise be judged without a phase.
        reassignPhases(c);
        checkSchedules(c);
        // With a 60 s tick this writes the status line about every five minutes.
        if (tickCount_ % 5 == 0) logStatus(c);
      },
      [](const std::string& what) {
        scheduleLog().Error("checkSchedules panic recovered", {{"panic", what}});
      });
  scheduleLog().Info("schedule service stopped");
}

void ScheduleService::reassignPhases(const base::Context& ctx) {
  auto list = sourceRepo_->ListEnabled(ctx);
  if (!list.ok()) {
    scheduleLog().Error("reassignPhases ListEnabled failed", {{"error", list.error()}});
    // On failure the previous phase table stays in use.
    return;
  }
  scheduleLog().Info("reassign-phases", {{"source_count", static_cast<int64_t>(list->size())}});
  phaser_.assign(*list);
}

// The cooldown is 80% of the interval, but at most two minutes: a 1-minute interval gives 48 s,
// while 60 minutes would give 48 and is cut to 2. An interval of zero takes the full two minutes.
bool ScheduleService::isInCooldown(int64_t id, base::Duration interval) {
  base::Duration length = kMaxCooldown;
  if (interval.count() > 0) {
    base::Duration scaled(interval.count() * 8 / 10);
    if (scaled <= kMaxCooldown) length = scaled;
  }
  std::lock_guard lk(cooldownMu_);
  auto it = lastTriggered_.find(id);
  if (it == lastTriggered_.end()) return false;
  return clock_->Now().Sub(it->second) < length;
}

void ScheduleService::recordTrigger(int64_t id) {
  std::lock_guard lk(cooldownMu_);
  lastTriggered_[id] = clock_->Now();
}

// A source passes the gates in order: not running, not in cooldown, no armed timer, and then the
// due rule. Each gate that stops it ends its turn for this pass.
void ScheduleService::checkSchedules(const base::Context& ctx) {
  auto list = sourceRepo_->ListEnabled(ctx);
  if (!list.ok()) {
    scheduleLog().Error("checkSchedules ListEnabled failed", {{"error", list.error()}});
    return;
  }
  // Taken once, so that the due rule judges all sources at the same instant.
  const base::Time now = clock_->Now();
  auto backups = backupSvc();
  std::shared_ptr<verification::Service> verify;
  {
    std::lock_guard lk(svcMu_);
    verify = verificationSvc_;
  }
  for (const auto& s : *list) {
    if (s.Schedule == source::kScheduleManual) continue;
    auto log = scheduleLog().With({{"source", s.Name}, {"id", s.ID}});
    if (backups && backups->IsRunning(s.ID)) {
      log.Info("schedule-skip", {{"reason", "running"}});
      continue;
    }
    base::Duration interval = effectiveInterval(s);
    if (isInCooldown(s.ID, interval)) {
      // Repeats the calculation in isInCooldown for the log line; change both together.
      base::Duration length = kMaxCooldown;
      if (interval.count() > 0 && base::Duration(interval.count() * 8 / 10) <= kMaxCooldown) {
        length = base::Duration(interval.count() * 8 / 10);
      }
      log.Info("schedule-skip", {{"reason", "cooldown"}, {"cooldown", length}, {"interval", interval}});
      continue;
    }
    bool armed;
    {
      std::lock_guard lk(cooldownMu_);
      armed = pendingTimers_.count(s.ID) > 0;
    }
    // While a timer waits for its slot, the due rule goes on answering due with a shrinking delay.
    // Without this test every tick would cancel the timer and arm a new one.
    if (armed) {
      log.Info("schedule-skip", {{"reason", "pending_timer"}});
      continue;
    }
    auto d = shouldTriggerWithPhase(phaser_, now, s);
    const int intervalMin = parseScheduleConfig(s.ScheduleConfig).IntervalMinutes;
    if (d.due) {
      log.Info("schedule-check", {{"schedule", s.Schedule},
                                  {"trigger", true},
                                  {"delay", d.delay},
                                  {"reason", d.reason},
                                  {"interval_min", intervalMin}});
      // A delayed trigger is not recorded yet: its cooldown begins when the timer fires.
      if (d.delay.count() > 0) {
        log.Info("phase-trigger", {{"mode", "delayed"}, {"delay", d.delay}});
        scheduleDelayed(s.ID, s.Name, d.delay);
      } else {
        log.Info("phase-trigger", {{"mode", "now"}});
        // Recorded before the task starts, so a check that comes before the backup shows as
        // running is held back by the cooldown.
        recordTrigger(s.ID);
        if (backups) {
          int64_t id = s.ID;
          // The background context keeps a backup that has begun from being cancelled when the
          // service stops.
          base::Go(base::Context::Background(),
                   [backups, id](const base::Context& bg) { (void)backups->BackupSource(bg, id, "schedule"); });
        }
      }
    } else {
      log.Info("schedule-check", {{"schedule", s.Schedule},
                                  {"trigger", false},
                                  {"reason", d.reason},
                                  {"interval_min", intervalMin},
                                  {"schedule_config", s.ScheduleConfig}});
    }
    // Reached only by sources that passed the gates above, whether or not a backup was due.
    if (verify) checkVerificationSchedules(ctx, s);
  }
}

void ScheduleService::scheduleDelayed(int64_t id, const std::string& name, base::Duration delay) {
  // Held until the task has been launched, so a timer that wakes at once waits for the lock and
  // then finds its own entry.
  std::lock_guard lk(cooldownMu_);
  if (auto it = pendingTimers_.find(id); it != pendingTimers_.end()) {
    it->second.cancel();
    pendingTimers_.erase(it);
  }
  auto [tctx, cancel] = base::WithCancel(base::Context::Background());
  // The id alone cannot tell a timer from its replacement. If timer 7 wakes just as 8 replaces it,
  // it finds serial 8 in the entry and leaves without firing or erasing it.
  uint64_t serial = ++timerSerial_;
  pendingTimers_[id] = {serial, cancel};
  base::Go(
      tctx,
      [self = shared_from_this(), id, name, delay, serial](const base::Context& c) {
        if (!self->clock_->Sleep(c, delay)) return;
        {
          std::lock_guard l(self->cooldownMu_);
          auto it = self->pendingTimers_.find(id);
          // Stopped or replaced meanwhile: this timer no longer counts.
          if (it == self->pendingTimers_.end() || it->second.serial != serial) return;
          // Erased before the backup runs, so later checks see the source as running or in
          // cooldown and not as pending.
          self->pendingTimers_.erase(it);
        }
        // Fetched when the timer fires, so a service set during the wait is the one used. Running
        // is tested again because another trigger may have started a backup in the meantime.
        auto backups = self->backupSvc();
        auto log = scheduleLog().With({{"source", name}, {"id", id}});
        if (backups && !backups->IsRunning(id)) {
          self->recordTrigger(id);
          log.Info("phase-fire");
          (void)backups->BackupSource(base::Context::Background(), id, "schedule");
          return;
        }
        log.Info("phase-skip", {{"reason", "already_running"}});
      },
      [name, id](const std::string& what) {
        scheduleLog().Error("scheduleDelayed callback panic recovered",
                            {{"source", name}, {"id", id}, {"panic", what}});
      });
}

void ScheduleService::checkVerificationSchedules(const base::Context& ctx, const source::Source& s) {
  std::shared_ptr<verification::Service> verify;
  {
    std::lock_guard lk(svcMu_);
    verify = verificationSvc_;
  }
  if (!verify) return;
  const base::Time now = clock_->Now().Local();
  const base::Civil n = now.civil();
  // The year is part of both keys, so the same day or month a year later opens a new window.
  const std::string today = base::Format("%04d-%03d", n.year, n.yearday);
  const std::string month = base::Format("%04d-%02d", n.year, n.month);
  // Once per window: true when this (source, repository, kind) had no start
  // in the window yet, and marks it started.
  auto firstInWindow = [&](const std::string& repo, bool deep) {
    std::lock_guard lk(verifyMu_);
    // A combination seen for the first time starts as an empty string, which equals no window.
    // With deep in the key, a quick verification does not use up the deep one.
    auto& seen = verifyStarted_[{s.ID, repo, deep}];
    const std::string& window = deep ? month : today;
    // Test and mark happen under one lock, so the minute loop and a catch-up running together
    // cannot both start the same verification.
    if (seen == window) return false;
    seen = window;
    return true;
  };
  for (const auto& repo : s.RepoPaths) {
    auto sched = verify->GetSchedule(ctx, s.ID, repo);
    if (!sched.ok() || !sched->Enabled) continue;
    const int weekday = static_cast<int>(n.weekday);
    // The hour matches for up to sixty ticks; the health record and firstInWindow together keep
    // that to one start a day.
    if (sched->QuickVerify && weekday == sched->QuickDay && n.hour == sched->QuickHour) {
      auto health = verify->GetHealth(ctx, s.ID, repo);
      if (!health.ok()) continue;
      // The stored time also covers verifications made before this process started, which
      // verifyStarted_ does not know of. Zero means there was none.
      if (health->LastVerifyTime > 0) {
        auto lc = base::Time::FromUnixMicro(health->LastVerifyTime).Local().civil();
        if (lc.year == n.year && lc.yearday == n.yearday) continue;
      }
      // Asked last because a true answer uses up the window; asked earlier, a failed health lookup
      // would cost the day its verification.
      if (firstInWindow(repo, false)) {
        if (events_) events_->Publish(event::kVerifyScheduled, event::VerifyScheduledEvent{s.ID, repo});
        (void)verify->StartVerify(ctx, {s.ID, repo, 0, false, true});
      }
    }
    // The first seven days hold each weekday once, so together the two tests pick the first such
    // weekday of the month.
    if (sched->DeepVerify && weekday == sched->DeepDay && n.hour == sched->DeepHour && n.day <= 7) {
      auto health = verify->GetHealth(ctx, s.ID, repo);
      if (!health.ok()) continue;
      if (health->LastDeepVerifyTime > 0) {
        auto lc = base::Time::FromUnixMicro(health->LastDeepVerifyTime).Local().civil();
        if (lc.year == n.year && lc.month == n.month) continue;
      }
      if (firstInWindow(repo, true)) {
        if (events_) events_->Publish(event::kVerifyScheduled, event::VerifyScheduledEvent{s.ID, repo});
        (void)verify->StartVerify(ctx, {s.ID, repo, 0, true, true});
      }
    }
  }
}

void ScheduleService::logStatus(const base::Context& ctx) {
  auto list = sourceRepo_->ListEnabled(ctx);
  if (!list.ok()) {
    scheduleLog().Error("logStatus ListEnabled failed", {{"error", list.error()}});
    return;
  }
  const base::Time now = clock_->Now();
  // Copied so that cooldownMu_ is free again before isInCooldown takes it in the loop below.
  std::set<int64_t> armed;
  {
    std::lock_guard lk(cooldownMu_);
    for (const auto& [id, t] : pendingTimers_) armed.insert(id);
  }
  auto backups = backupSvc();
  std::vector<std::string> entries;
  for (const auto& s : *list) {
    if (s.Schedule == source::kScheduleManual) continue;
    base::Duration interval = effectiveInterval(s);
    // An unknown schedule has no interval; one hour stands in, for this status line alone.
    if (interval.count() <= 0) interval = std::chrono::hours(1);
    base::Duration elapsed = roundDuration(now.Sub(base::Time::FromUnixMicro(s.LastBackupAt)), seconds(1));
    std::string state;
    // The first three states follow the order of the gates in checkSchedules, so the line shows
    // what would hold the source back first.
    if (backups && backups->IsRunning(s.ID)) {
      state = "RUNNING";
    } else if (isInCooldown(s.ID, interval)) {
      state = "COOLDOWN";
    } else if (armed.count(s.ID)) {
      state = "PENDING";
    } else if (s.LastBackupAt == 0) {
      state = "NEVER";
    } else if (phaser_.get(s.ID).second) {
      // Due here means no backup since the current interval began. The slot inside the cycle and
      // the calendar targets are not looked at, so the check itself may still wait.
      bool due = base::Time::FromUnixMicro(s.LastBackupAt).Before(now.Truncate(interval));
      state = base::Format(due ? "DUE(elapsed=%v)" : "IDLE(elapsed=%v)", elapsed);
    } else {
      bool below = now.Sub(base::Time::FromUnixMicro(s.LastBackupAt)) < interval;
      state = base::Format(below ? "IDLE_NO_PHASE(elapsed=%v)" : "DUE_NO_PHASE(elapsed=%v)", elapsed);
    }
    entries.push_back(base::Format("%s(%d):%s@%v=%s", s.Name, s.ID, s.Schedule, interval, state));
  }
  if (!entries.empty()) scheduleLog().Info("schedule-status", {{"sources", LogList(entries)}});
}

base::Status ScheduleService::TriggerNow(const base::Context& ctx, int64_t source_id) {
  auto backups = backupSvc();
  if (!backups) return base::Error("backup service not set");
  // Skips the cooldown and running tests, but records the trigger first so that the minute loop
  // does not start the same source right after.
  recordTrigger(source_id);
  return backups->BackupSource(ctx, source_id, "schedule");
}

void ScheduleService::Stop() {
  // Held to the end while svcMu_ and cooldownMu_ are taken inside it, so code that holds either of
  // those must not ask for mu_. Start and GetState wait until Stop is through.
  std::lock_guard lk(mu_);
  std::shared_ptr<WatchService> watch;
  {
    std::lock_guard l(svcMu_);
    watch = watchSvc_;
  }
  if (watch) watch->Stop();
  // Ends the minute loop and the power listener, whose context comes from the one made in Start.
  cancel_();
  {
    std::lock_guard l(cooldownMu_);
    // The timers run on their own contexts and need cancelling one by one. One that has already
    // woken finds its entry gone and does not fire.
    for (auto& [id, t] : pendingTimers_) t.cancel();
    pendingTimers_.clear();
  }
  running_ = false;
}

}  // namespace tarnel::services
