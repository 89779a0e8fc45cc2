// The diagnosis domain: the note adapter, the context collector, the repair
// executor, the fifteen rules and the diagnose service over them; once the
// API server exists, its TLS state and certificate repairs.
#include "pkg/api/api_server.h"
#include "pkg/app/container.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/infra/services/diagnose/diagnose_collector.h"
#include "pkg/infra/services/diagnose/diagnose_rules.h"
#include "pkg/infra/services/diagnose/diagnose_service.h"
#include "pkg/infra/services/diagnose/repair_executor.h"

namespace tarnel::bootstrap {

namespace {

// The API server as the diagnosis sees it. Held weakly: the server holds
// the container, which holds the diagnose service.
class apiServerTLS final : public services::TLSInfoProvider, public services::TLSRepairer {
 public:
  explicit apiServerTLS(std::weak_ptr<api::APIServer> srv) : srv_(std::move(srv)) {}
  ai::TLSStatus TLSInfo() override {
    auto s = srv_.lock();
    return s ? s->TLSInfo() : ai::TLSStatus{};
  }
  base::Status Restart() override { return repair(api::TLSRepair::kRestart); }
  base::Status TrustCA() override { return repair(api::TLSRepair::kTrustCA); }

 private:
  base::Status repair(api::TLSRepair action) {
    auto s = srv_.lock();
    if (!s) return base::Error("API server not running");
    return s->RepairTLS(action);
  }
  std::weak_ptr<api::APIServer> srv_;
};

}  // namespace

base::Status wireDiagnoseService(const base::Context&, app::Container& c) {
  // In this order: the note adapter, then the Notion adapter, which stays
  // absent while the program has no Notion sync service (the context then
  // lists no Notion sources).
  auto notes = std::make_shared<services::aiNoteCollectorAdapter>(c.DB, c.SettingsService);
  services::DiagnoseCollectorDeps cd;
  cd.sourceRepo = c.SourceRepo;
  cd.backupSvc = c.BackupService;
  cd.oversightSvc = c.OversightService;
  cd.logSvc = c.LogService;
  cd.pendingSync = c.PendingSyncRepo;
  cd.aiNoteSvc = notes;
  cd.dataDir = c.DataDir;
  cd.memoryGuard = c.MemoryGuard;
  auto collector = services::NewDiagnoseContextCollector(std::move(cd));

  services::RepairExecutorDeps ed;
  ed.sourceSvc = c.SourceService;
  ed.backupSvc = c.BackupService;
  ed.retention = c.RetentionService;
  ed.pendingSync = c.PendingSyncRepo;
  ed.db = c.DB;
  auto exec = services::NewRepairExecutor(std::move(ed));

  auto svc = services::NewDiagnoseService(collector, services::NewDiagnoseRules(), exec);
  c.DiagnoseService = svc;
  exec->SetDiagnoseService(svc);
  return base::OkStatus();
}

void wireDiagnoseTLS(app::Container& c, const std::shared_ptr<api::APIServer>& srv) {
  if (!srv) return;
  auto tls = std::make_shared<apiServerTLS>(srv);
  services::SetTLSProviders(c.DiagnoseService, tls, tls);
}

}  // namespace tarnel::bootstrap
