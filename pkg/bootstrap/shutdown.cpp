// The shutdown sequence: cancel the services' context, then stop the
// services in a fixed order on a task of its own, waited for at most a
// bounded time.
//
// The API listeners close first; then each subsystem of the lifecycle list
// stops at its step; the API server and the database close last. Every step
// is logged, "stopped" when there was something to stop and "not running"
// otherwise, so the log shows how far a shutdown got.
#include <condition_variable>
#include <mutex>

#include "pkg/api/api_server.h"
#include "pkg/app/container.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/bootstrap/boot_util.h"
#include "pkg/bootstrap/lifecycle.h"
#include "pkg/bootstrap/startup.h"
#include "pkg/infra/rotatinglog/rotatinglog.h"
#include "pkg/infra/sqlite/database.h"

namespace tarnel::bootstrap {

namespace {

void stopped(const char* step) { BootLog().Info("shutdown step", {{"step", step}, {"status", "stopped"}}); }
void notRunning(const char* step) { BootLog().Info("shutdown step", {{"step", step}, {"status", "not running"}}); }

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
  BootLog().Info("shutting down services");
  // The API listeners close first and the handlers still running finish,
  // so that no request reaches a service or the database once they close;
  // requests read from now on are answered 503.
  step("api listeners", r.APIServer != nullptr, [&] {
    if (auto st = r.APIServer->Drain(); !st.ok()) {
      BootLog().Info("api server drain", {{"error", st.error()}});
    }
  });
  for (const Subsystem* s : ByStopStep()) {
    if (s->Stop.Run && s->Stop.Run(c)) {
      stopped(s->Name);
    } else {
      notRunning(s->Name);
    }
  }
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
