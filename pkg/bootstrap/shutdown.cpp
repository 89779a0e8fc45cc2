// The shutdown sequence: cancel the services' context, then stop the
// services in a fixed order on a task of its own, waited for at most a
// bounded time.
//
// Each step names the container field it stops and runs only when that field
// is set; a step whose service is not part of this program yet is one
// `notBuiltStep(...)` line that the service's own code replaces with its stop
// call. Every step is logged, so the log shows how far a shutdown got.
#include <condition_variable>
#include <mutex>

#include "ombrel-core/ratelimit/limiter.h"
#include "pkg/api/api_server.h"
#include "pkg/app/container.h"
#include "pkg/app/maintenance_scheduler.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/bootstrap/boot_util.h"
#include "pkg/bootstrap/startup.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/config/log_service.h"
#include "pkg/domain/restore/restore.h"
#include "pkg/domain/schedule/schedule.h"
#include "pkg/infra/rotatinglog/rotatinglog.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/dual_write_config_repo.h"
#include "pkg/infra/telemetry/telemetry.h"

namespace tarnel::bootstrap {

namespace {

void stopped(const char* step) { BootLog().Info("shutdown step", {{"step", step}, {"status", "stopped"}}); }
void notRunning(const char* step) { BootLog().Info("shutdown step", {{"step", step}, {"status", "not running"}}); }
// A step whose service this program does not build yet.
void notBuiltStep(const char* step) { notRunning(step); }

// Runs `stop` when `present`, and logs the step either way.
template <class F>
void step(const char* name, bool present, F&& stop) {
  if (!present) return notRunning(name);
  stop();
  stopped(name);
}

}  // namespace

void shutdownServices(const Result& r) {
  if (!r.Container) {
    if (r.LogWriter) (void)r.LogWriter->Close();
    return;
  }
  app::Container& c = *r.Container;
  auto bg = base::Context::Background();
  BootLog().Info("shutting down services");
  // The API listeners close first and the handlers still running finish,
  // so that no request reaches a service or the database once they close;
  // requests read from now on are answered 503.
  step("api listeners", r.APIServer != nullptr, [&] {
    if (auto st = r.APIServer->Drain(); !st.ok()) {
      BootLog().Info("api server drain", {{"error", st.error()}});
    }
  });

  step("backup service", c.BackupService != nullptr, [&] {
    c.BackupService->CancelAll(bg);
    c.BackupService->Close();  // waits for running backups and uploads
  });
  step("restore service", c.RestoreService != nullptr, [&] { c.RestoreService->CancelAll(bg); });
  {
    // Also stops its watch service.
    auto sched = c.ScheduleService.Get();
    step("schedule service", sched != nullptr, [&] { sched->Stop(); });
  }
  {
    auto volume = c.VolumeService.Get();
    step("volume service", volume != nullptr, [&] { volume->Stop(); });
  }
  notBuiltStep("mount service");    // MountService: UnmountAll
  notBuiltStep("sync service");     // SyncService: CancelAll(0)
  notBuiltStep("patrol service");   // PatrolService: Stop (waits for its loops)
  notBuiltStep("anomaly guard");    // AnomalyGuard: cancel, then wait for done
  notBuiltStep("drill service");    // DrillService: cancel, then wait for done
  notBuiltStep("indexer service");  // IndexerService: Stop (waits for its loop)
  {
    auto sched = c.MaintenanceScheduler.Get();
    step("maintenance scheduler", sched != nullptr, [&] { sched->Stop(); });
  }
  {
    auto health = c.HealthMonitor.Get();
    step("health monitor", health != nullptr, [&] { health->Stop(); });
  }
  {
    auto ping = c.TelemetryService.Get();
    step("usage ping", ping != nullptr, [&] { ping->Stop(); });
  }
  step("upload limiter", c.UploadLimiter != nullptr, [&] { c.UploadLimiter->Stop(); });
  step("disk write limiter", c.DiskWriteLimiter != nullptr, [&] { c.DiskWriteLimiter->Stop(); });
  notBuiltStep("memory guard");  // MemoryGuard: Stop
  {
    // Queued writes finish and every cached entry goes back to the database.
    auto mirror = std::dynamic_pointer_cast<sqlite::DualWriteConfigRepo>(c.ConfigRepo);
    step("config mirror", mirror != nullptr, [&] { mirror->Close(); });
  }
  step("log service", c.LogService != nullptr, [&] { c.LogService->Close(); });
  step("api server", r.APIServer != nullptr, [&] {
    if (auto st = r.APIServer->Stop(); !st.ok()) {
      BootLog().Info("api server stop", {{"error", st.error()}});
    }
  });
  step("database", c.DB != nullptr, [&] { (void)sqlite::Close(c.DB); });
  BootLog().Info("all services stopped");
  if (r.LogWriter) (void)r.LogWriter->Close();
}

void Shutdown(const base::Context&, const std::shared_ptr<Result>& result, base::Duration limit) {
  if (!result) return;
  if (result->Cancel) result->Cancel();

  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  // The task lets go of the result before it reports, so the caller drops
  // the last reference and the services' destructors (the API server joins
  // its connection threads) finish before the process exits instead of
  // racing with the exit on this task's thread.
  auto held = std::make_shared<std::shared_ptr<Result>>(result);
  base::Go(base::Context::Background(), [held, done](const base::Context&) {
    shutdownServices(**held);
    held->reset();
    std::lock_guard lk(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lk(done->mu);
  if (!done->cv.wait_for(lk, limit, [&] { return done->done; })) {
    BootLog().Info("shutdown timed out after 30s, forcing exit");
  }
}

}  // namespace tarnel::bootstrap
