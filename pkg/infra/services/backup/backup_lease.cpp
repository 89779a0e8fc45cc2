// The lease a backup holds in a local repository while it writes there, so
// that a collection in another process or on another computer never
// deletes what the backup has just written or deduplicated against, and
// the wait for such a collection to end before the backup opens the
// repository's blob store.
#include <unistd.h>

#include "pkg/infra/maintenance/leases.h"
#include "pkg/infra/services/backup/backup_service_impl.h"
#include "pkg/platform/host.h"

namespace tarnel::services {

namespace {

// The renewed lease, stopped and removed once (by the release, or when a
// failed take drops it); a removal that fails is logged.
struct heldBackupLease {
  std::unique_ptr<maintenance::RenewedLease> lease;
  void Stop() {
    if (auto st = lease->Release(); !st.ok()) {
      backupLog().Warn("backup lease not removed", {{"lease", lease->name()}, {"error", st.error()}});
    }
  }
  ~heldBackupLease() { Stop(); }
};

}  // namespace

base::Result<retention::ReleaseFunc> backupService::takeBackupLease(const base::Context& ctx, const std::string& repo,
                                                                    int64_t sourceID, const std::string& sessionID) {
  // A path the run refuses gets no lease folder either.
  if (repo.empty() || repo.front() != '/') return retention::ReleaseFunc([] {});
  maintenance::LeaseCheck check;
  check.files = maintenance::NewLocalLeaseFiles(repo);
  check.repoPath = repo;
  check.self = maintenance::SelfLeaseIdentity(d.DeviceID, platform::Hostname());
  check.clock = clock;
  auto took = maintenance::RenewedLease::Take(ctx, check.files, check.self, "backup", clock);
  if (!took.ok()) return took.error();
  auto held = std::make_shared<heldBackupLease>();
  held->lease = std::move(*took);
  check.ownName = held->lease->name();
  // Written first, read second: a collection starting at the same moment
  // sees this lease, or this backup sees its lease.
  if (auto busy = maintenance::RefuseWhileLive(check, "gc"); !busy.ok()) {
    backupLog().Info("backup waiting for a collection of another process to end",
                     {{"source_id", sourceID}, {"repo", repo}, {"reason", busy.error()}, {"session_id", sessionID}});
    // The wait shows in the run's progress with the lease's own text, and
    // ends with that text as the run's error when the lease outlasts any
    // lease written now.
    auto waiting = [this, sourceID](const std::string& refusal) { markPhase(sourceID, "waiting_for_lease", refusal); };
    auto st = maintenance::WaitWhileLive(ctx, check, "gc", waiting);
    if (!st.ok()) return st.error();
    markPreparing(sourceID, repo);
  }
  return retention::ReleaseFunc([held] { held->Stop(); });
}

}  // namespace tarnel::services
