// The lifecycle list: every subsystem of the server in one table, in the
// order the core init builds them. Each entry names its construction, the
// stage of the deferred start at which it starts and the step of shutdown at
// which it stops; initCoreServices, StartDeferred and shutdownServices walk
// this one list. The construction of each domain lives in its own
// wire_<domain>.cpp, so a new subsystem is one file and one entry (and a
// value in Stage or StopStep below when it starts or stops at a point of
// its own).
//
// A part that is not in this program yet is `notBuilt` in its place: it does
// nothing at init and in the deferred start, and its shutdown step is logged
// "not running". A part left empty (null) is no part of that phase at all.
#pragma once

#include <span>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/bootstrap/startup.h"

namespace tarnel::bootstrap {

// The stages of the deferred start, in the order they run. Entries that
// share a stage start in list order.
enum class Stage {
  kNone,              // no part in the deferred start
  kRepairs,           // start-up data migrations and clean-ups
  kIndexer,           // the snapshot indexer
  kNotesAndPins,      // notes and pins back from their JSON copies
  kStaleSessions,     // backup sessions an earlier process left running
  kPatrol,            // the patrol is built
  kStuckUploads,      // uploads an earlier process left "syncing"
  kPatrolStart,       // the patrol starts
  kAnomalyGuard,      // the anomaly guard
  kDrills,            // the drill service
  kNoteSync,          // note sync and invites
  kPeerService,       // peer service, server, discovery, session clean-up
  kPeerIdentity,      // the device identity, then mDNS
  kPeerHealth,        // the peer health check loop
  kUsagePing,         // the usage ping
  kUploadWindow,      // the peer upload window for garbage collection
  kMaintenance,       // the maintenance scheduler
  kHealthMonitor,     // the health monitor
  kStagingProcessor,  // the staging service's background processor
  kSchedule,          // the schedule service with its watches
  kVolumes,           // volume arrival
  kPower,             // the power monitor
  kCloudHealth,       // the cloud repository health checker
  kHealthReporter,    // the health reporter
};

// The steps of shutdown, in the order they run, after the API listeners have
// closed and before the API server and the database stop.
enum class StopStep {
  kNone,     // no part in shutdown
  kStaging,  // before the backups its sessions run
  kBackup,
  kNotify,
  kRestore,
  kSchedule,  // also stops the watches
  kVolume,
  kMount,
  kSync,
  kPatrol,
  kAnomalyGuard,
  kDrill,
  kIndexer,
  kMaintenance,
  kHealthMonitor,
  kUsagePing,
  kUploadLimiter,
  kDiskWriteLimiter,
  kMemoryGuard,
  kConfigMirror,
  kLogService,
};

// Builds the subsystem's services into the container; an error stops the
// start-up.
using InitFunc = base::Status (*)(const base::Context& ctx, app::Container& c);
// Starts the subsystem's background work at its stage.
using StartFunc = void (*)(const base::Context& ctx, const DeferredArgs& args);
// Stops what the container holds of the subsystem; false when there was
// nothing to stop.
using StopFunc = bool (*)(const app::Container& c);

struct StartAt {
  Stage At = Stage::kNone;
  StartFunc Run = nullptr;
};
struct StopAt {
  StopStep At = StopStep::kNone;
  StopFunc Run = nullptr;
};

struct Subsystem {
  const char* Name;  // also the shutdown step's name in the log
  InitFunc Init = nullptr;
  StartAt Start;
  StopAt Stop;
};

// A part not in this program yet, one for each phase.
base::Status notBuilt(const base::Context& ctx, app::Container& c);
void notBuilt(const base::Context& ctx, const DeferredArgs& args);
bool notBuilt(const app::Container& c);

// The list, in construction order.
std::span<const Subsystem> Lifecycle();
// The entries with a part in the deferred start, in the order of their
// stages (list order within a stage).
std::vector<const Subsystem*> ByStartStage();
// The entries with a part in shutdown, in the order of their steps (list
// order within a step).
std::vector<const Subsystem*> ByStopStep();

}  // namespace tarnel::bootstrap
