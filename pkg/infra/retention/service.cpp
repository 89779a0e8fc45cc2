// The service frame: construction, the forwarded operation locks, the
// per-source locks, the stored deletion lock, the setters and the small
// helpers every part of the service uses.
#include "pkg/infra/retention/service.h"

#include <fstream>
#include <sstream>

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/infra/retention/internal.h"
#include "pkg/platform/host.h"

namespace tarnel::retention {

using internal::GCLog;
using internal::HasPrefix;
using internal::HasSuffix;
using internal::RLog;

namespace {}  // namespace

RetentionService::RetentionService(const base::Context& ctx, ServiceDeps deps) : d_(std::move(deps)) {
  clock_ = d_.clock ? d_.clock : base::SystemClock();
  // The clock must be settled first, since the default lock table is built with it.
  if (!d_.repoOpLocks) d_.repoOpLocks = NewRepoOpLocks(clock_);
  if (!d_.hostname) d_.hostname = [] { return platform::Hostname(); };
  // The stored deletion lock: "1" engaged, "0" or nothing free; anything
  // else, or a failed read, starts engaged (a halt is never lost).
  if (d_.configRepo) {
    auto v = d_.configRepo->Get(ctx, kDeletionLockKey);
    if (!v.ok()) {
      ransomwareLock_ = true;
      RLog().Error("deletion lock unreadable, starting engaged", {{"error", v.error()}});
    } else if (*v == "1") {
      ransomwareLock_ = true;
      RLog().Warn("deletion lock engaged since an earlier run -- all GC and deletion operations paused");
    } else if (!v->empty() && *v != "0") {
      // The comparison is exact and untrimmed, so a stored "true" or "1 " lands here and engages
      // the lock too.
      ransomwareLock_ = true;
      RLog().Error("deletion lock unreadable, starting engaged", {{"value", *v}});
    }
  }
}

base::Result<ReleaseFunc> RetentionService::AcquireRepoOpLock(const std::string& key, const std::string& op) {
  return d_.repoOpLocks->AcquireRepoOpLock(key, op);
}

base::Result<ReleaseFunc> RetentionService::AcquireRepoOpLockWait(const base::Context& ctx, const std::string& key,
                                                                  const std::string& op) {
  return d_.repoOpLocks->AcquireRepoOpLockWait(ctx, key, op);
}

// Takes the operation lock of each local repo in list order and stops at the first one refused.
// Locks already taken stay in *held even on error, so the caller has to release them. For {A,
// remote, B} with B busy, the result is an error and *held has gained only A's release function.
base::Status RetentionService::lockLocalRepos(const std::vector<std::string>& repos, const std::string& op,
                                              std::string_view what, std::vector<ReleaseFunc>* held) {
  for (const auto& p : repos) {
    if (repository::IsRemotePath(p)) continue;
    auto lock = AcquireRepoOpLock(p, op);
    if (!lock.ok()) {
      return base::Errorf("repo %s busy, cannot %s: %w", internal::LastPathElement(p), what, lock.error());
    }
    held->push_back(std::move(*lock));
  }
  return base::OkStatus();
}

bool RetentionService::IsGCRunning() { return d_.repoOpLocks->IsGCRunning(); }

LocalGCStatus RetentionService::GetLocalGCStatus(const std::string& key) {
  LocalGCStatus out = d_.repoOpLocks->GetLocalGCStatus(key);
  // clonedMu_ covers just the map lookup and is taken after the lock table has answered, so the
  // two locks are not nested here. The hosts and the rest of the status are therefore not one
  // atomic snapshot.
  std::lock_guard lk(clonedMu_);
  if (auto it = clonedHosts_.find(key); it != clonedHosts_.end()) out.ClonedDeviceHosts = it->second;
  return out;
}

void RetentionService::updateGCPhase(const std::string& key, const std::string& phase) {
  d_.repoOpLocks->updateGCPhase(key, phase);
}

void RetentionService::updateGCProgress(const std::string& key, const LocalGCStatus& status) {
  d_.repoOpLocks->updateGCProgress(key, status);
}

// Returns the mutex for this source unlocked; the caller must lock it. sourceMu_ protects only the
// map, so waiting on one source does not block lookups of others. Repeated calls with one id yield
// the same mutex, and the shared_ptr keeps it alive for its holder.
std::shared_ptr<std::mutex> RetentionService::acquireSourceLock(int64_t source_id) {
  std::lock_guard lk(sourceMu_);
  auto& m = sourceLocks_[source_id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

base::Status RetentionService::SetRansomwareLock(const base::Context& ctx, bool locked) {
  // Held across both the store write and the flag change, so two concurrent calls cannot leave the
  // store saying one thing and the flag another.
  std::lock_guard lk(lockFlagMu_);
  base::Status stored;
  if (!d_.configRepo) {
    stored = base::Error("configuration store not available");
  } else {
    stored = d_.configRepo->Set(ctx, kDeletionLockKey, locked ? "1" : "0");
  }
  if (locked) {
    // Engaging never waits for the store: a halt must hold in this process
    // even when it cannot be kept over a restart.
    ransomwareLock_ = true;
    RLog().Info("WARNING: RANSOMWARE LOCK ACTIVATED -- all GC and deletion operations paused");
    // An error from an engaging call means "not stored", not "not engaged". Without a configRepo
    // this branch is always taken.
    if (!stored.ok()) {
      RLog().Error("deletion lock not stored", {{"error", stored.error()}});
      return base::Errorf("store deletion lock: %w", stored.error());
    }
    return base::OkStatus();
  }
  // Releasing runs in the opposite order: the store must accept "0" before the flag drops.
  // Otherwise a leftover "1" would bring the lock back at the next start. Without a configRepo,
  // release always fails here.
  if (!stored.ok()) {
    RLog().Error("deletion lock release not stored, lock stays engaged", {{"error", stored.error()}});
    return base::Errorf("store deletion lock release: %w", stored.error());
  }
  ransomwareLock_ = false;
  RLog().Info("ransomware lock deactivated -- GC and deletion operations resumed");
  return base::OkStatus();
}

void RetentionService::SetAuditService(std::shared_ptr<config::DeleteAuditService> svc) {
  std::lock_guard lk(setterMu_);
  auditService_ = std::move(svc);
}
std::shared_ptr<config::DeleteAuditService> RetentionService::auditService() {
  std::lock_guard lk(setterMu_);
  // Hands out a copy made under setterMu_, so the caller's service stays alive even if
  // SetAuditService replaces it meanwhile.
  return auditService_;
}
OnSnapshotsDeleted RetentionService::onSnapshotsDeleted() {
  std::lock_guard lk(setterMu_);
  // Returning a copy lets the callback run after setterMu_ is released; a callback that calls one
  // of the setters would otherwise deadlock.
  return onSnapshotsDeleted_;
}
void RetentionService::SetVerificationService(std::shared_ptr<verification::Service> svc) {
  std::lock_guard lk(setterMu_);
  verificationSvc_ = std::move(svc);
}
void RetentionService::SetActiveUploadWindowProvider(ActiveUploadWindowProvider provider) {
  std::lock_guard lk(setterMu_);
  activeUploadWindow_ = std::move(provider);
}
void RetentionService::SetGCGuard(GCGuard guard) {
  std::lock_guard lk(setterMu_);
  gcGuard_ = std::move(guard);
}
void RetentionService::SetOnSnapshotsDeleted(OnSnapshotsDeleted callback) {
  std::lock_guard lk(setterMu_);
  onSnapshotsDeleted_ = std::move(callback);
}
base::Status RetentionService::SetV2Enabled(bool enabled) {
  v2Enabled_ = enabled;
  return base::OkStatus();
}

// Reads the file anew on each call. An empty result stands for every failure: no data directory,
// an unreadable file or an id of the wrong length.
std::string RetentionService::deviceID() const {
  if (d_.dataDir.empty()) return "";
  std::ifstream in(d_.dataDir + "/device_id");
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string raw = ss.str();
  const std::string id(base::TrimSpace(raw));
  // Length is tested after trimming, so 32 characters plus a newline pass. The characters
  // themselves are not checked.
  return id.size() == 32 ? id : "";
}

bool isPeerRepoPath(const std::string& path) { return HasPrefix(path, "peer://"); }

// Classifies by message text, so rewording those errors elsewhere changes the result. A bare "404"
// does not match; the whole phrase "not found: 404" must appear. A null error counts as no match.
bool isFolderNotFoundError(const base::Error* err) {
  if (!err) return false;
  const std::string msg = err->message();
  return msg.find("folder not found") != std::string::npos || msg.find("not found: 404") != std::string::npos ||
         msg.find("NoSuchKey") != std::string::npos;
}

// Units step by 1024, so 1536 gives "1.5 KB". The unit is chosen before rounding, so 1048575
// prints as "1024.0 KB" rather than "1.0 MB". Negative values fall through to plain bytes.
std::string formatBytesRetention(int64_t n) {
  constexpr double kKB = 1024.0, kMB = 1024.0 * 1024.0, kGB = 1024.0 * 1024.0 * 1024.0;
  if (n >= int64_t{1} << 30) return base::Format("%.1f GB", static_cast<double>(n) / kGB);
  if (n >= int64_t{1} << 20) return base::Format("%.1f MB", static_cast<double>(n) / kMB);
  if (n >= 1024) return base::Format("%.1f KB", static_cast<double>(n) / kKB);
  return base::Format("%d B", n);
}

}  // namespace tarnel::retention
