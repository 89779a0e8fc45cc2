// The diagnose service: the server's entry point for rule-based diagnosis
// and repair. A diagnosis collects one context, runs the rules of the
// requested scope over it in registration order and returns their findings
// with the context; a repair goes to the repair executor. The note-writing
// operations of ai::Service are refused. Keeps no state of its own; the
// setters run during start-up only.
#pragma once

#include <memory>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/domain/ai/ai.h"

namespace tarnel::services {

class RepairExecutor;
class TLSInfoProvider;
class TLSRepairer;

class diagnoseService final : public ai::Service {
 public:
  diagnoseService(std::shared_ptr<ai::ContextCollector> collector, std::vector<std::shared_ptr<ai::DiagnoseRule>> rules,
                  std::shared_ptr<RepairExecutor> repairExec, std::shared_ptr<base::Clock> clock = nullptr);

  base::Result<ai::SourceState> DetectState(const base::Context& ctx, int64_t source_id) override;
  // "collect diagnose context: %w" when the collector fails.
  base::Result<ai::DiagnoseResult> Diagnose(const base::Context& ctx, const ai::DiagnoseRequest& req) override;
  base::Result<std::string> GenerateNote(const base::Context& ctx, int64_t source_id, int64_t snapshot_time) override;
  base::Result<ai::Workflow> GenerateWorkflow(const base::Context& ctx, const std::string& text) override;
  // "repair executor not available" without an executor.
  base::Result<ai::RepairResult> Repair(const base::Context& ctx, const ai::RepairRequest& req) override;

  // Sets the collector's TLS source when the collector is the diagnosis
  // context collector; any other collector is left alone.
  void SetTLSInfoProvider(std::shared_ptr<TLSInfoProvider> provider);
  // Sets the executor's repairer when there is an executor.
  void SetTLSRepairer(std::shared_ptr<TLSRepairer> repairer);

  // The rules the scope selects: every rule for "auto", an empty scope or a
  // scope no rule has; else those of exactly that scope.
  std::vector<std::shared_ptr<ai::DiagnoseRule>> selectRules(const ai::DiagnoseScope& scope) const;

 private:
  std::shared_ptr<ai::ContextCollector> collector_;
  std::vector<std::shared_ptr<ai::DiagnoseRule>> rules_;
  std::shared_ptr<RepairExecutor> repairExec_;
  std::shared_ptr<base::Clock> clock_;
};

std::shared_ptr<diagnoseService> NewDiagnoseService(std::shared_ptr<ai::ContextCollector> collector,
                                                    std::vector<std::shared_ptr<ai::DiagnoseRule>> rules,
                                                    std::shared_ptr<RepairExecutor> repairExec,
                                                    std::shared_ptr<base::Clock> clock = nullptr);

// Hands the API server's TLS state and repairs to the diagnose service; does
// nothing for any other service, or none.
void SetTLSProviders(const std::shared_ptr<ai::Service>& svc, std::shared_ptr<TLSInfoProvider> provider,
                     std::shared_ptr<TLSRepairer> repairer);

}  // namespace tarnel::services
