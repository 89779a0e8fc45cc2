// The diagnose service: scope selection, the diagnosis, and the TLS wiring.
#include "pkg/infra/services/diagnose/diagnose_service.h"

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/infra/services/diagnose/diagnose_collector.h"
#include "pkg/infra/services/diagnose/repair_executor.h"

namespace tarnel::services {

// Diagnose gathers one context and passes it through the rules that selectRules picks, while
// Repair forwards to the executor. The executor calls back into Diagnose to look up the requested
// action, so the service must be given to it with SetDiagnoseService after construction. The TLS
// setters hand their argument inward to the collector or the executor and store nothing here. A
// null clock becomes the system clock; a null collector or executor is accepted and turns into an
// error on use.
diagnoseService::diagnoseService(std::shared_ptr<ai::ContextCollector> collector,
                                 std::vector<std::shared_ptr<ai::DiagnoseRule>> rules,
                                 std::shared_ptr<RepairExecutor> repairExec, std::shared_ptr<base::Clock> clock)
    : collector_(std::move(collector)),
      rules_(std::move(rules)),
      repairExec_(std::move(repairExec)),
      clock_(clock ? std::move(clock) : base::SystemClock()) {}

std::shared_ptr<diagnoseService> NewDiagnoseService(std::shared_ptr<ai::ContextCollector> collector,
                                                    std::vector<std::shared_ptr<ai::DiagnoseRule>> rules,
                                                    std::shared_ptr<RepairExecutor> repairExec,
                                                    std::shared_ptr<base::Clock> clock) {
  return std::make_shared<diagnoseService>(std::move(collector), std::move(rules), std::move(repairExec),
                                           std::move(clock));
}

base::Result<ai::SourceState> diagnoseService::DetectState(const base::Context&, int64_t) {
  return base::Error("use AIService.DetectState instead");
}

base::Result<std::string> diagnoseService::GenerateNote(const base::Context&, int64_t, int64_t) {
  return base::Error("use AIService.GenerateNote instead");
}

base::Result<ai::Workflow> diagnoseService::GenerateWorkflow(const base::Context&, const std::string&) {
  return base::Error("use AIService.GenerateWorkflow instead");
}

std::vector<std::shared_ptr<ai::DiagnoseRule>> diagnoseService::selectRules(const ai::DiagnoseScope& scope) const {
  // The comparison is exact and case-sensitive, so "TLS" is not "tls" and ends in the fallback
  // below, running the full list.
  if (scope.empty() || scope == "auto") return rules_;
  std::vector<std::shared_ptr<ai::DiagnoseRule>> out;
  for (const auto& r : rules_) {
    if (r->Scope() == scope) out.push_back(r);
  }
  // A scope that matches no rule widens to the full list, so a mistyped scope gives more hints
  // rather than an empty result that would look healthy.
  return out.empty() ? rules_ : out;
}

base::Result<ai::DiagnoseResult> diagnoseService::Diagnose(const base::Context& ctx, const ai::DiagnoseRequest& req) {
  // One reading serves both the id and the logged duration. At 1800000000123 ms the id is
  // "diag-1800000000123"; two diagnoses started in the same millisecond share an id, so it is no
  // unique key.
  const base::Time start = clock_->Now();
  ai::DiagnoseResult res;
  res.ID = base::Format("diag-%d", start.UnixMilli());
  res.Scope = req.Scope;
  if (!collector_) return base::Errorf("collect diagnose context: %w", base::Error("no collector"));
  auto collected = collector_->Collect(ctx, req);
  if (!collected.ok()) return base::Errorf("collect diagnose context: %w", collected.error());
  // Moved into the result before the rules run, so they match against the very context the caller
  // gets back.
  res.Context = std::move(*collected);
  for (const auto& rule : selectRules(req.Scope)) {
    // A rule yields at most one finding, and a rule without one leaves no trace in Hints.
    if (auto f = rule->Match(res.Context)) res.Hints.push_back(std::move(*f));
  }
  base::Log().Info("diagnose completed", {{"component", "diagnose"},
                                          {"scope", req.Scope},
                                          {"hints", static_cast<int64_t>(res.Hints.size())},
                                          {"duration", clock_->Now().Sub(start)}});
  return res;
}

base::Result<ai::RepairResult> diagnoseService::Repair(const base::Context& ctx, const ai::RepairRequest& req) {
  if (!repairExec_) return base::Error("repair executor not available");
  return repairExec_->Repair(ctx, req);
}

void diagnoseService::SetTLSInfoProvider(std::shared_ptr<TLSInfoProvider> provider) {
  // The cast also gives null for a null collector, so this setter may be called on a service built
  // without one.
  if (auto c = std::dynamic_pointer_cast<diagnoseContextCollector>(collector_))
    c->SetTLSInfoProvider(std::move(provider));
}

void diagnoseService::SetTLSRepairer(std::shared_ptr<TLSRepairer> repairer) {
  if (repairExec_) repairExec_->SetTLSRepairer(std::move(repairer));
}

void SetTLSProviders(const std::shared_ptr<ai::Service>& svc, std::shared_ptr<TLSInfoProvider> provider,
                     std::shared_ptr<TLSRepairer> repairer) {
  auto d = std::dynamic_pointer_cast<diagnoseService>(svc);
  // The cast is null both for a null pointer and for another implementation of the interface, so
  // one check covers both.
  if (!d) return;
  d->SetTLSInfoProvider(std::move(provider));
  d->SetTLSRepairer(std::move(repairer));
}

}  // namespace tarnel::services
