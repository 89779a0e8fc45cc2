// The health monitor: writes the server's health into the structured log on
// a fixed rhythm (a first delay, then every interval), so that a log read
// after the fact shows how the server fared: the overall oversight answer
// with every open alert, the operations that ran slowly, and the operations
// whose worst run lay far above their average. It changes nothing and
// reports nowhere else.
//
// Start launches the loop unless one runs; Stop ends a running loop for
// good, cancelling a check under way, and waits for it (on a monitor never
// started it does nothing). Both may be called from any task, in any order,
// any number of times.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/task.h"
#include "pkg/infra/logutil/logutil.h"

namespace tarnel::oversight {
class Service;
}

namespace tarnel::services {

struct HealthMonitorConfig {
  base::Duration CheckInterval{0};    // between checks
  base::Duration StartupDelay{0};     // before the first check
  base::Duration SlowOpThreshold{0};  // a performance anomaly's worst run exceeds this
};

// Where the monitor reads operation timings; the logging helpers' lists
// when empty.
struct PerfSources {
  std::function<std::vector<logutil::PerfSnapshot>()> recent;
  std::function<std::vector<logutil::PerfSnapshot>()> slow;
};

class HealthMonitor {
 public:
  // oversightSvc may be null: the monitor then logs only timings. The clock
  // times the loop (the system clock when null).
  HealthMonitor(HealthMonitorConfig config, std::shared_ptr<oversight::Service> oversightSvc,
                std::shared_ptr<base::Clock> clock = nullptr, PerfSources perf = {});
  ~HealthMonitor();

  void Start();
  void Stop();

 private:
  void run(const base::Context& ctx);
  void checkOnce(const base::Context& ctx);
  void checkSlowOperations();
  void checkOversightHealth(const base::Context& ctx);
  void checkPerfAnomalies();

  HealthMonitorConfig config_;
  std::shared_ptr<oversight::Service> oversightSvc_;
  std::shared_ptr<base::Clock> clock_;
  PerfSources perf_;

  std::mutex mu_;  // running_, stopped_
  bool running_ = false;
  bool stopped_ = false;  // a loop was stopped: none starts again
  base::Context ctx_;     // the loop's; cancelled by Stop
  base::CancelFunc stop_;
  base::WaitGroup loop_;
};

std::shared_ptr<HealthMonitor> NewHealthMonitor(HealthMonitorConfig config,
                                                std::shared_ptr<oversight::Service> oversightSvc,
                                                std::shared_ptr<base::Clock> clock = nullptr, PerfSources perf = {});

}  // namespace tarnel::services
