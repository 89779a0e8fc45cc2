// Two loops that watch the running server, started by the deferred start:
//
//   - the cloud health checker opens every cloud repository's backend every
//     5 minutes, tests the connection and records in the repository table
//     whether it is reachable (keeping the first failure text while it stays
//     unreachable); refreshed OAuth2 tokens of the backends it opens are
//     stored back into their backend records;
//   - the health reporter writes one "health snapshot" log record every 5
//     minutes with counts of sources and backups and the process's memory
//     and task figures.
//
// Neither publishes events or answers requests. Every time constant and the
// clock can be replaced, so tests never wait for real minutes.
#pragma once

#include <cstdint>
#include <memory>

#include "pkg/app/container.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/task.h"

namespace tarnel::cloud {
class BackendFactory;
}

namespace tarnel::app {

struct CloudHealthOptions {
  // Opens backends; while there is none, connections are not tested (a
  // repository whose backend record is gone is still marked).
  std::shared_ptr<cloud::BackendFactory> Factory;
  std::shared_ptr<base::Clock> Clock = base::SystemClock();
  base::Duration FirstDelay = std::chrono::seconds(30);
  base::Duration Interval = std::chrono::minutes(5);
  base::Duration TestTimeout = std::chrono::seconds(30);
  // When set, the task is counted in it while it runs (shutdown, tests).
  base::WaitGroup* Tasks = nullptr;
};

// Starts the checker task and returns at once; it ends with ctx.
void startCloudHealthChecker(const base::Context& ctx, std::shared_ptr<Container> c, CloudHealthOptions opts = {});
// One pass; returns the listing error when the repositories cannot be read.
base::Status checkCloudRepoHealth(const base::Context& ctx, Container& c, const CloudHealthOptions& opts);

// The process figures of a health record.
struct ProcessStats {
  uint64_t LiveHeapBytes = 0;  // memory held by live allocations
  uint64_t ObtainedBytes = 0;  // memory the allocator obtained from the system
  int64_t Tasks = 1;           // threads of the process, at least 1
};
// Reads the current figures into stats.
void ReadProcessStats(ProcessStats* stats);

struct HealthReporterOptions {
  std::shared_ptr<base::Clock> Clock = base::SystemClock();
  base::Duration FirstDelay = std::chrono::seconds(60);
  base::Duration Interval = std::chrono::minutes(5);
  base::Duration QueryTimeout = std::chrono::seconds(30);
  base::WaitGroup* Tasks = nullptr;
};

void startHealthReporter(const base::Context& ctx, std::shared_ptr<Container> c, HealthReporterOptions opts = {});
// Logs one "health snapshot"; stats is the reporter's buffer, reused.
void collectAndLogHealth(Container& c, ProcessStats* stats, const HealthReporterOptions& opts);

}  // namespace tarnel::app
