// The verification service as the schedule service calls it: the stored
// verification schedule of a source's repository, when it was last
// verified, and starting a verification.
//
// Implementations are shared by every task: every method may be called from
// several tasks at once.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace tarnel::verification {

// Days are weekdays (0 Sunday .. 6 Saturday), hours 0..23, local time.
struct VerifySchedule {
  bool QuickVerify = true;
  bool DeepVerify = true;
  int QuickDay = 0;
  int DeepDay = 0;
  int QuickHour = 2;
  int DeepHour = 3;
  bool Enabled = true;
};

// Completion times of the latest verifications, microseconds since the
// Unix epoch, 0 for none.
struct VerifyHealth {
  int64_t LastVerifyTime = 0;
  int64_t LastDeepVerifyTime = 0;
};

struct VerifyRequest {
  int64_t SourceID = 0;
  std::string RepoPath;
  int64_t SnapshotTime = 0;
  bool Deep = false;
  bool Repair = false;
};

// The task a verification runs as.
struct VerifyTask {
  std::string ID;
  std::string Status;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual base::Result<VerifySchedule> GetSchedule(const base::Context& ctx, int64_t source_id,
                                                   const std::string& repo_path) = 0;
  virtual base::Result<VerifyHealth> GetHealth(const base::Context& ctx, int64_t source_id,
                                               const std::string& repo_path) = 0;
  // Runs in a task of its own under a context derived from ctx; never fails.
  virtual VerifyTask StartVerify(const base::Context& ctx, const VerifyRequest& req) = 0;
};

}  // namespace tarnel::verification
