// The repair executor: carries out the repair actions that diagnosis
// findings offer. It trusts nothing of the request but the action's id: a
// fresh diagnosis must still offer that action, the request's params must
// agree with the action's own (the handlers use the action's), and actions
// that change or delete data, interrupt work or change the machine's trust
// run only when the request is confirmed.
//
// Repairs may run at once with each other and with diagnoses; the
// collaborators are set during start-up. The only work that outlives a call
// is the restart, which runs on a task of its own so that the answer is
// sent first.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/domain/ai/ai.h"

namespace tarnel::backup {
class Service;
}
namespace tarnel::retention {
class Service;
}
namespace tarnel::source {
class Service;
}
namespace tarnel::sqlite {
class DB;
}
namespace tarnel::sync {
class PendingSyncRepo;
}

namespace tarnel::services {

// The API server's certificate repairs.
class TLSRepairer {
 public:
  virtual ~TLSRepairer() = default;
  // Schedules a restart of the server and returns at once.
  virtual base::Status Restart() = 0;
  // Trusts the local CA in the user's certificate store; "TLS is not
  // enabled" when the server has no certificate.
  virtual base::Status TrustCA() = 0;
};

// Whether a repair of that type needs the request's confirmation.
bool RepairNeedsConfirmation(const ai::RepairType& type);

struct RepairExecutorDeps {
  std::shared_ptr<source::Service> sourceSvc;
  std::shared_ptr<backup::Service> backupSvc;
  std::shared_ptr<retention::Service> retention;
  std::shared_ptr<sync::PendingSyncRepo> pendingSync;
  std::shared_ptr<sqlite::DB> db;
  // The system clock when null (the age of stuck syncs).
  std::shared_ptr<base::Clock> clock;
};

class RepairExecutor {
 public:
  explicit RepairExecutor(RepairExecutorDeps deps);

  // Lookup, parameter check, confirmation, then the handler of the action's
  // type. Refusals and repairs only a person can do are results with
  // Success false; lookup and work failures are errors (the two
  // certificate repairs answer their failures as results).
  base::Result<ai::RepairResult> Repair(const base::Context& ctx, const ai::RepairRequest& req);

  // The diagnose service of the lookup; held weakly, since it holds the
  // executor.
  void SetDiagnoseService(const std::shared_ptr<ai::Service>& svc);
  void SetTLSRepairer(std::shared_ptr<TLSRepairer> repairer);

 private:
  base::Result<ai::RepairAction> findRepairAction(const base::Context& ctx, const ai::RepairRequest& req);
  base::Result<ai::RepairResult> runHandler(const base::Context& ctx, const ai::RepairAction& action,
                                            const base::Json& params);

  base::Result<ai::RepairResult> repairRunGC(const base::Context& ctx, const ai::RepairRequest& req);
  base::Result<ai::RepairResult> repairVacuumDatabase(const base::Context& ctx);
  base::Result<ai::RepairResult> repairCancelBackup(const base::Context& ctx, const base::Json& params);
  base::Result<ai::RepairResult> repairForceFullBackup(const base::Context& ctx, const base::Json& params);
  base::Result<ai::RepairResult> repairResetStuckSyncs(const base::Context& ctx);
  base::Result<ai::RepairResult> repairAddExcludePatterns(const base::Context& ctx, const base::Json& params);
  ai::RepairResult repairTrustCA();
  ai::RepairResult repairRestartServer();

  std::shared_ptr<TLSRepairer> tlsRepairer();

  RepairExecutorDeps d_;
  std::mutex mu_;  // the two late collaborators
  std::weak_ptr<ai::Service> diagSvc_;
  std::shared_ptr<TLSRepairer> tlsRepairer_;
};

std::shared_ptr<RepairExecutor> NewRepairExecutor(RepairExecutorDeps deps);

}  // namespace tarnel::services
