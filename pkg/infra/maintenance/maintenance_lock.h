// The per-repository maintenance lock.
//
// Keeps two processes, on one computer or on several that reach the same
// repository folder, from running maintenance on one local repository at the
// same time. Two guards on <repo>/.tarnel-backup/maintenance.lock:
//   - an exclusive, non-waiting lock on the whole open file (flock), which
//     also refuses a second acquisition inside the same process;
//   - a record in the file naming the owner, the time and the operation,
//     which counts as a lease for 30 minutes. The record outlives its
//     holder; a heartbeat renews it every 10 minutes while work runs.
//
// One MaintenanceLock object serves one acquisition. Its methods may be
// called from several threads (the work and its heartbeat).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/base/time.h"

namespace tarnel::maintenance {

inline constexpr base::Duration kLeaseDuration = std::chrono::minutes(30);
inline constexpr base::Duration kHeartbeatInterval = std::chrono::minutes(10);

struct LockInfo {
  std::string DeviceID;   // "<host name>-<pid>"
  base::Time AcquiredAt;  // last written, UTC
  std::string Operation;  // such as "gc"
};

base::Json ToJson(const LockInfo& info);
// Fails on anything that is not such a JSON object.
base::Result<LockInfo> LockInfoFromJson(std::string_view text);

struct AcquireResult {
  bool taken = false;
  // The new record when taken; the live record that refused it; none when
  // the file lock was refused.
  std::optional<LockInfo> info;
};

class MaintenanceLock {
 public:
  explicit MaintenanceLock(std::string repoPath, std::shared_ptr<base::Clock> clock = base::SystemClock());
  ~MaintenanceLock();
  MaintenanceLock(const MaintenanceLock&) = delete;
  MaintenanceLock& operator=(const MaintenanceLock&) = delete;

  base::Result<AcquireResult> TryAcquire(std::string_view operation);
  // Drops the file lock and closes the file; the record stays behind.
  void Release();
  // Rewrites the record with the current time, keeping the operation.
  base::Status Refresh();

  std::string LockPath() const;

 private:
  base::Status writeRecord(const LockInfo& info, bool closeOnFailure);  // needs mu_

  const std::string repoPath_;
  const std::shared_ptr<base::Clock> clock_;
  std::mutex mu_;
  int fd_ = -1;
  std::string operation_;
};

// Runs fn under the lock of repoPath and returns fn's result, or why the lock
// was not taken: "maintenance lock: <error>" or "maintenance lock held by
// <holder>". While fn runs a heartbeat refreshes the record every 10 minutes.
base::Status WithMaintenanceLock(const std::string& repoPath, std::string_view operation,
                                 const std::function<base::Status()>& fn,
                                 std::shared_ptr<base::Clock> clock = base::SystemClock());

}  // namespace tarnel::maintenance
